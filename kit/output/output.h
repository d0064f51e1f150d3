// The dual output core: one call puts the same text on the sysop's screen and sends it to
// the caller, translated on the way (colour codes, macros).
#pragma once

#include <cstdint>
#include <string_view>

#include "kit/lifecycle/door_state.h"
#include "kit/lifecycle/port_policy.h"
#include "pc/runtime/lenstring.h"

namespace kit {

void WriteText(std::string_view text);
void WriteLine(std::string_view text);
void NewLine();
void SendChar(std::uint8_t byte);
// The call's end is decided (time limit, inactivity): from now on a character that finds the
// caller's line full waits for room only a moment, and once that wait runs out every further
// character is shown locally only, so that the hang-up is not held back.
void BoundOutputWait();
void GotoXY(std::uint8_t column, std::uint8_t row);
void SetForeground(std::uint8_t colour);
void SetBackground(std::uint8_t colour);
void SetColourPair(std::uint8_t foreground, std::uint8_t background);
void ClearScreen();
void SaveCursorPos();
void RestoreCursorPos();
void FlushInput();
void FlushOutput();
void FlushAll();

// "No carrier..." on the local screen only, then the end of the program with exit code 99.
[[noreturn]] void NoCarrierExit();
// True when carrier checking is on and the caller's line has lost its carrier. Inline: it
// comes before every character a screen file sends, twice.
inline bool CarrierLost() {
    return Door.CarrierCheck && !PortCarrierDetect();
}

}  // namespace kit
