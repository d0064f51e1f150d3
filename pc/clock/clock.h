// The one clock of the machine. Everything that tells time (the BIOS tick count, DOS date and
// time, delays, deadlines) reads it. A run uses the host's wall clock in local time; tests and
// reproducible runs use a virtual clock that moves only when told to or when the machine idles
// towards a deadline.
#pragma once

#include <cstdint>
#include <string_view>

namespace pc::clock {

// Local time in microseconds since 1970-01-01 00:00 local time.
using Micros = std::int64_t;
inline constexpr Micros kSecond = 1'000'000;
inline constexpr Micros kDay = 86'400 * kSecond;

struct DateTime {
    int year = 1980;
    int month = 1;    // 1..12
    int day = 1;      // 1..31
    int weekday = 2;  // 0 = Sunday, as DOS numbers them
    int hour = 0;
    int minute = 0;
    int second = 0;
    int hundredths = 0;
};

Micros Now();
DateTime Local();  // Now(), broken down

DateTime BreakDown(Micros t);
Micros Compose(int year, int month, int day, int hour, int minute, int second, int hundredths = 0);
// "YYYY-MM-DDTHH:MM:SS" with an optional ".hh"; false when the text is not such a time.
bool Parse(std::string_view text, Micros& out);

bool IsVirtual();
void UseRealClock();
void UseVirtualClock(Micros start);
// Virtual clock only: moves time forward (never back).
void Advance(Micros delta);
void AdvanceTo(Micros t);

}  // namespace pc::clock
