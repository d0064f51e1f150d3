// The sysop's hot keys: every local key is offered here first.
#pragma once

#include <cstdint>

namespace kit {

// True when the key was a hot key and has been handled (the wait then starts afresh).
bool HandleSysopKey(std::uint8_t key);

// Switches the local screen between 25 lines and 43/50 lines (EGA/VGA only; otherwise it
// always sets 25), keeping the text attribute, the window and the status bar.
void ToggleScreenLines();
// A 200 Hz tone for 5 milliseconds.
void Click();
// The kill-user flag's tone: from 4000 Hz down to 2000 Hz when `falling`, else up from 2000
// to 4000, in 1 Hz steps of 1 millisecond each; then the speaker is silent.
void SweepTone(bool falling);

}  // namespace kit
