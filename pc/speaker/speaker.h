// The PC speaker. Tones are recorded (tests read the record); a person hears at most the
// terminal's bell when a tone starts.
#pragma once

#include <cstdint>
#include <vector>

#include "pc/clock/clock.h"

namespace pc::speaker {

struct Tone {
    clock::Micros start = 0;
    std::uint16_t hertz = 0;  // 0: the speaker went silent
    friend bool operator==(const Tone&, const Tone&) = default;
};

void Sound(std::uint16_t hertz);
void NoSound();
const std::vector<Tone>& Record();
void ClearRecord();

// Rings the sysop terminal's bell for a tone (set by the machine when there is a terminal).
void SetBell(void (*bell)());

}  // namespace pc::speaker
