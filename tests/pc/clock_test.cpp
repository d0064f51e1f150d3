#include "pc/clock/clock.h"

#include <gtest/gtest.h>

namespace pc::clock {
namespace {

TEST(Clock, ComposeAndBreakDownAgree) {
    struct Case {
        int y, mo, d, wd, h, mi, s, hu;
    } cases[] = {
        {1996, 1, 5, 5, 21, 5, 3, 0},     // a Friday
        {2000, 2, 29, 2, 0, 0, 0, 0},     // leap day, a Tuesday
        {1980, 1, 1, 2, 23, 59, 59, 99},  // DOS's first day
        {2026, 12, 22, 2, 1, 26, 54, 50},
    };
    for (const Case& c : cases) {
        DateTime dt = BreakDown(Compose(c.y, c.mo, c.d, c.h, c.mi, c.s, c.hu));
        EXPECT_EQ(dt.year, c.y);
        EXPECT_EQ(dt.month, c.mo);
        EXPECT_EQ(dt.day, c.d);
        EXPECT_EQ(dt.weekday, c.wd) << c.y << "-" << c.mo << "-" << c.d;
        EXPECT_EQ(dt.hour, c.h);
        EXPECT_EQ(dt.minute, c.mi);
        EXPECT_EQ(dt.second, c.s);
        EXPECT_EQ(dt.hundredths, c.hu);
    }
}

TEST(Clock, ParseAcceptsOnlyWholeTimes) {
    Micros t = 0;
    ASSERT_TRUE(Parse("1996-01-05T21:05:03", t));
    EXPECT_EQ(t, Compose(1996, 1, 5, 21, 5, 3));
    ASSERT_TRUE(Parse("1996-01-05T21:05:03.42", t));
    EXPECT_EQ(BreakDown(t).hundredths, 42);
    for (const char* bad : {"", "1996-01-05", "1996-13-05T00:00:00", "1996-01-05T24:00:00",
                            "1996-01-05T21:05:03x", "1996-01-05T21:05:03.4"})
        EXPECT_FALSE(Parse(bad, t)) << bad;
}

TEST(Clock, VirtualClockMovesOnlyForward) {
    UseVirtualClock(Compose(1996, 1, 5, 23, 59, 0));
    Advance(90 * kSecond);
    EXPECT_EQ(Local().day, 6);
    EXPECT_EQ(Local().minute, 0);
    AdvanceTo(Compose(1996, 1, 5, 0, 0, 0));  // the past: ignored
    EXPECT_EQ(Local().day, 6);
    UseRealClock();
    EXPECT_FALSE(IsVirtual());
}

}  // namespace
}  // namespace pc::clock
