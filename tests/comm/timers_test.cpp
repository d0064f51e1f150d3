// Tick timers on the BIOS tick count, across midnight, and waits that let the machine idle.
#include "comm/timers.h"

#include "tests/comm/comm_fixture.h"

namespace commtest {
namespace {

using pc::clock::kSecond;

TEST(TickConversions, SecondsAndTicks) {
    const struct {
        std::int32_t seconds, ticks;
    } toTicks[] = {{10, 182}, {1, 18}, {3600, 65543}, {86400, 1573043}};
    for (const auto& c : toTicks)
        EXPECT_EQ(comm::TicksFromSeconds(c.seconds), c.ticks) << c.seconds;
    const struct {
        std::int32_t ticks, seconds;
    } toSeconds[] = {{10, 1}, {9, 0}, {0, 0}, {182, 10}, {1573040, 86400}};
    for (const auto& c : toSeconds)
        EXPECT_EQ(comm::SecondsFromTicks(c.ticks), c.seconds) << c.ticks;
}

TEST_F(CommMachine, ALengthAboveADayIsCutToADay) {
    comm::TickTimer timer;
    comm::StartTimerTicks(timer, 2000000);
    EXPECT_EQ(timer.Start, static_cast<std::int32_t>(pc::bios::TickCount()));
    EXPECT_EQ(timer.Expiry - timer.Start, 1573040);
}

TEST_F(CommMachine, ATimerStartedBeforeMidnightExpiresAcrossTheReset) {
    PowerUp(pc::clock::Compose(1996, 1, 5, 23, 59, 59));
    comm::TickTimer timer;
    comm::StartTimerSeconds(timer, 3);
    pc::clock::Advance(2 * kSecond);
    ASSERT_LT(pc::bios::TickCount(), 100u) << "midnight has passed";
    EXPECT_FALSE(comm::TimerExpired(timer));
    EXPECT_EQ(comm::ElapsedSeconds(timer), 2);
    EXPECT_EQ(comm::ElapsedTicks(timer), 37);
    // An idle after midnight wakes at today's tick, not at the same tick a day on.
    comm::IdleUntilExpiry(timer);
    EXPECT_TRUE(comm::TimerExpired(timer));
    EXPECT_EQ(comm::ElapsedSeconds(timer), 3);
    EXPECT_LT(pc::clock::Now(), pc::clock::Compose(1996, 1, 6, 0, 0, 3));
}

TEST_F(CommMachine, WaitTicksIdlesUntilTheTimerExpires) {
    const struct {
        const char* what;
        pc::clock::Micros start;
        std::int32_t ticks;
        pc::clock::Micros atLeast, atMost;  // after the start
    } cases[] = {
        {"nothing to wait", kFriday2105, 0, 0, 0},
        {"a negative wait", kFriday2105, -5, 0, 0},
        {"one second", kFriday2105, 18, 18 * kSecond / 18, 19 * kSecond / 18},
        {"across midnight", pc::clock::Compose(1996, 1, 5, 23, 59, 59), 54, 2 * kSecond + 900000,
         3 * kSecond + 100000},
    };
    for (const auto& c : cases) {
        PowerUp(c.start);
        const pc::clock::Micros before = pc::clock::Now();
        comm::WaitTicks(c.ticks);
        const pc::clock::Micros waited = pc::clock::Now() - before;
        EXPECT_GE(waited, c.atLeast) << c.what;
        EXPECT_LE(waited, c.atMost) << c.what;
    }
}

}  // namespace
}  // namespace commtest
