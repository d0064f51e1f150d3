#include "comm/timers.h"

#include "pc/bios/timer.h"
#include "pc/scheduler/scheduler.h"

namespace comm {
namespace {

// 1193180 / 65536 ticks a second, as the fraction 1675 / 92.
constexpr std::int32_t kTicksPerSecondNumerator = 1675;
constexpr std::int32_t kTicksPerSecondDenominator = 92;
constexpr std::int32_t kHalfSecondInTicks = 9;

static_assert(kTicksPerDay == static_cast<std::int32_t>(pc::bios::kTicksPerDay));

// A timer is two tick counts, and the count comes back to the start tick after a day: a length
// of a day - 1 or more would never show as expired. This is the longest that does, on the
// last tick before the start tick comes round again.
constexpr std::int32_t kLongestTimer = kTicksPerDay - 2;

// A product in 32-bit arithmetic, wrapping as the processor's 32-bit multiply does.
std::int32_t Multiply32(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}

std::int32_t Now() {
    return static_cast<std::int32_t>(pc::bios::TickCount());
}

}  // namespace

std::int32_t TicksFromSeconds(std::int32_t seconds) {
    return Multiply32(seconds, kTicksPerSecondNumerator) / kTicksPerSecondDenominator;
}

std::int32_t SecondsFromTicks(std::int32_t ticks) {
    return Multiply32(
               static_cast<std::int32_t>(static_cast<std::uint32_t>(ticks) + kHalfSecondInTicks),
               kTicksPerSecondDenominator) /
           kTicksPerSecondNumerator;
}

void StartTimerTicks(TickTimer& timer, std::int32_t ticks) {
    if (ticks > kLongestTimer) ticks = kLongestTimer;
    timer.Start = Now();
    timer.Expiry = timer.Start + ticks;
}

void StartTimerSeconds(TickTimer& timer, std::int32_t seconds) {
    StartTimerTicks(timer, TicksFromSeconds(seconds));
}

bool TimerExpired(const TickTimer& timer) {
    const std::int32_t now = Now();
    if (now > timer.Expiry) return true;
    if (now >= timer.Start) return false;
    return now + kTicksPerDay > timer.Expiry;  // midnight has passed since the start
}

std::int32_t ElapsedTicks(const TickTimer& timer) {
    const std::int32_t now = Now();
    if (now >= timer.Start) return now - timer.Start;
    return (kTicksPerDay - timer.Start) + now;
}

std::int32_t ElapsedSeconds(const TickTimer& timer) {
    return SecondsFromTicks(ElapsedTicks(timer));
}

void IdleUntilExpiry(const TickTimer& timer) {
    // The first tick on which TimerExpired answers true is the one after the expiry; counted
    // from today's midnight when midnight has passed since the start.
    const std::int32_t now = Now();
    std::int64_t due = static_cast<std::int64_t>(timer.Expiry) + 1;
    if (now < timer.Start) due -= kTicksPerDay;
    if (due <= now) return;
    pc::scheduler::AddWakeup(pc::bios::TimeOfTicks(static_cast<std::uint32_t>(due)));
    pc::scheduler::Idle();
}

void WaitTicks(std::int32_t ticks) {
    if (ticks <= 0) return;
    TickTimer timer;
    StartTimerTicks(timer, ticks);
    while (!TimerExpired(timer)) IdleUntilExpiry(timer);
}

// The machine's delay stands in for a loop calibrated against the tick count: it waits on the
// one clock without spinning, so there is no LoopsPerMillisecond to measure.
void DelayMilliseconds(std::uint16_t n) {
    if (n == 0) return;
    pc::scheduler::Delay(n);
}

}  // namespace comm
