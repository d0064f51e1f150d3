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

// The tick count comes back to the start tick after a day, where the two counts of a timer
// can no longer tell a day gone from none: a day or more expires on the tick before that.
TEST_F(CommMachine, ATimerOfADayOrMoreExpiresBeforeTheStartTickComesRound) {
    const pc::clock::Micros midnight = pc::clock::Compose(1996, 1, 5, 0, 0, 0);
    const pc::clock::Micros halfPastEleven = pc::clock::Compose(1996, 1, 5, 23, 30, 0);
    const struct {
        const char* what;
        pc::clock::Micros start;
        std::int32_t length;
        std::int32_t elapsed;  // ticks after the start
        bool expired;
    } cases[] = {
        {"a day, its last tick but one", kFriday2105, 1573040, 1573038, false},
        {"a day, its last tick", kFriday2105, 1573040, 1573039, true},
        {"more than a day", kFriday2105, 2000000, 1573039, true},
        {"a day from tick 1", midnight + 60000, 1573040, 1573039, true},
        {"a day from midnight", midnight, 1573040, 1573039, true},
        {"an hour across midnight", halfPastEleven, 65543, 65543, false},
        {"an hour across midnight, over", halfPastEleven, 65543, 65544, true},
    };
    for (const auto& c : cases) {
        PowerUp(c.start);
        comm::TickTimer timer;
        comm::StartTimerTicks(timer, c.length);
        const auto at = static_cast<std::uint32_t>(timer.Start + c.elapsed);
        pc::clock::AdvanceTo(pc::bios::TimeOfTicks(at));
        EXPECT_EQ(comm::TimerExpired(timer), c.expired) << c.what;
    }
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
        {"more than a day", kFriday2105, 2000000, pc::clock::kDay - kSecond, pc::clock::kDay},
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
