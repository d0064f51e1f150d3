// The PC speaker. Every tone is recorded with its start and, once the next tone or silence
// starts, its length (tests read the record); a person hears at most the terminal's bell.
#pragma once

#include <cstdint>
#include <vector>

#include "pc/clock/clock.h"

namespace pc::speaker {

struct Tone {
    clock::Micros start = 0;
    std::uint16_t hertz = 0;   // 0: the speaker went silent
    clock::Micros length = 0;  // until the next tone or silence; 0 while it lasts
    friend bool operator==(const Tone&, const Tone&) = default;
};

void Sound(std::uint16_t hertz);
void NoSound();

// The tones in order. A long run keeps the latest: once the record holds kRecordLimit
// tones, the older half of them is dropped.
inline constexpr std::size_t kRecordLimit = 8192;
const std::vector<Tone>& Record();
void ClearRecord();

// Rings the sysop terminal's bell (set by the machine when there is a terminal): when a tone
// starts on a silent speaker, at most once a second of the machine's clock, so that a
// sweep of many tones or a burst of bells rings it once.
void SetBell(void (*bell)());
inline constexpr clock::Micros kBellInterval = clock::kSecond;

// Power on: silent, an empty record, no bell rung yet.
void Reset();

}  // namespace pc::speaker
