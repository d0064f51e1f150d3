// Tick timers on the BIOS time-of-day count (0040:006C, about 18.2 ticks a second, back to 0
// at midnight after 1800B0h ticks) and millisecond delays.
#pragma once

#include <cstdint>

namespace comm {

// Ticks in a day: the tick count goes back to 0 after this many.
inline constexpr std::int32_t kTicksPerDay = 1573040;

struct TickTimer {
    std::int32_t Start = 0;   // the tick count when the timer was started
    std::int32_t Expiry = 0;  // Start plus the timer's length
};

// 18.2065 ticks a second, in 32-bit integer arithmetic.
std::int32_t TicksFromSeconds(std::int32_t seconds);
// Rounded to the nearest second.
std::int32_t SecondsFromTicks(std::int32_t ticks);

// A length of a day or more is cut to two ticks short of a day, the longest a timer of two
// tick counts can tell apart from none: it expires a day after its start less one tick.
void StartTimerTicks(TickTimer& timer, std::int32_t ticks);
void StartTimerSeconds(TickTimer& timer, std::int32_t seconds);
// Expired once the tick count has passed the expiry, also across midnight.
bool TimerExpired(const TickTimer& timer);
std::int32_t ElapsedTicks(const TickTimer& timer);
std::int32_t ElapsedSeconds(const TickTimer& timer);

// Gives the processor back until the timer can have expired, or something (a byte, a key, a
// signal) happens first. Every poll loop on a timer calls it between polls.
void IdleUntilExpiry(const TickTimer& timer);

// Waits this many ticks; zero or less returns at once, a day or more waits a day less a tick.
void WaitTicks(std::int32_t ticks);
// Waits about n milliseconds.
void DelayMilliseconds(std::uint16_t n);

}  // namespace comm
