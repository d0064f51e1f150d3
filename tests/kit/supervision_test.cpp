// The key wait's decisions as a whole table.
#include "kit/input/supervision.h"

#include <gtest/gtest.h>

namespace kit {
namespace {

// A remote call that is going well: carrier up, no key, nothing due.
WaitPass Quiet() {
    WaitPass p;
    p.localMode = false;
    p.inactiveSeconds = 10;
    p.minutesLeft = 30;
    return p;
}

WaitDecision Returns() {
    WaitDecision d;
    d.returnKey = true;
    return d;
}

TEST(WaitDecisions, OnePassAsATable) {
    struct Row {
        const char* what;
        WaitPass pass;
        WaitDecision expected;
    };
    auto with = [](auto change) {
        WaitPass p = Quiet();
        change(p);
        return p;
    };
    auto decided = [](auto change) {
        WaitDecision d;
        change(d);
        return d;
    };
    const Row rows[] = {
        {"nothing happens", Quiet(), {}},
        {"a caller's key is returned", with([](WaitPass& p) { p.key = 'x', p.keyRemote = true; }),
         Returns()},
        {"a NUL from the caller is no key", with([](WaitPass& p) { p.keyRemote = true; }), {}},
        {"a local key goes to the hot keys first, then to the door",
         with([](WaitPass& p) { p.key = 'x'; }),
         decided([](WaitDecision& d) { d.offerToHotKeys = d.returnKey = true; })},
        {"a hot key restarts the wait, even with everything due", with([](WaitPass& p) {
             p.key = 187, p.hotKeyHandled = true, p.inactiveSeconds = 500, p.minutesLeft = -3;
         }),
         decided([](WaitDecision& d) { d.offerToHotKeys = d.restart = true; })},
        {"with the hot keys off a local key is the door's",
         with([](WaitPass& p) { p.key = 187, p.sysopKeysOff = true, p.hotKeyHandled = true; }),
         Returns()},
        {"the caller's keys are never offered",
         with([](WaitPass& p) { p.key = 187, p.keyRemote = true, p.hotKeyHandled = true; }),
         Returns()},
        {"carrier lost ends the call before anything else",
         with([](WaitPass& p) { p.carrier = false, p.key = 'x', p.minutesLeft = -1; }),
         decided([](WaitDecision& d) { d.end = WaitEnd::kNoCarrier; })},
        {"carrier lost is ignored without the carrier check",
         with([](WaitPass& p) { p.carrier = false, p.carrierCheck = false; }),
         {}},
        {"carrier is not looked at in local mode",
         with([](WaitPass& p) { p.carrier = false, p.localMode = true; }),
         {}},
        {"119 seconds: no warning yet", with([](WaitPass& p) { p.inactiveSeconds = 119; }), {}},
        {"120 seconds: the inactivity warning", with([](WaitPass& p) { p.inactiveSeconds = 120; }),
         decided([](WaitDecision& d) { d.warnInactivity = true; })},
        {"warned once per wait",
         with([](WaitPass& p) { p.inactiveSeconds = 150, p.inactivityWarned = true; }),
         {}},
        {"180 seconds: the time-out, and a key in the same pass does not save it",
         with([](WaitPass& p) {
             p.inactiveSeconds = 180, p.inactivityWarned = true, p.key = 'x', p.keyRemote = true;
         }),
         decided([](WaitDecision& d) { d.end = WaitEnd::kInactivity; })},
        {"a long silence warns and times out in one pass",
         with([](WaitPass& p) { p.inactiveSeconds = 400; }),
         decided([](WaitDecision& d) { d.warnInactivity = true, d.end = WaitEnd::kInactivity; })},
        {"two minutes left: the warning, once per call",
         with([](WaitPass& p) { p.minutesLeft = 2; }),
         decided([](WaitDecision& d) { d.warnTime = true; })},
        {"two minutes, warned already",
         with([](WaitPass& p) { p.minutesLeft = 2, p.timeWarningGiven = true; }),
         {}},
        {"one minute left, never warned: no warning now",
         with([](WaitPass& p) { p.minutesLeft = 1; }),
         {}},
        {"no minutes left: the time limit",
         with([](WaitPass& p) { p.minutesLeft = 0, p.key = 'x', p.keyRemote = true; }),
         decided([](WaitDecision& d) { d.end = WaitEnd::kTimeLimit; })},
        {"minutes cut below zero",
         with([](WaitPass& p) { p.minutesLeft = -2, p.timeWarningGiven = true; }),
         decided([](WaitDecision& d) { d.end = WaitEnd::kTimeLimit; })},
        {"the time limit comes before the time-out",
         with([](WaitPass& p) { p.minutesLeft = 0, p.inactiveSeconds = 180; }),
         decided([](WaitDecision& d) { d.warnInactivity = true, d.end = WaitEnd::kTimeLimit; })},
        {"without the time limit the minutes do not count",
         with([](WaitPass& p) { p.minutesLeft = -5, p.timeLimitOn = false; }),
         {}},
    };
    for (const Row& r : rows) EXPECT_EQ(DecideWaitPass(r.pass), r.expected) << r.what;
}

TEST(WaitDecisions, MinutesLeftAcrossMidnight) {
    const struct {
        std::int16_t limit;
        int startHour, startMinute, hour, minute;
        std::int16_t left;
    } rows[] = {
        {45, 21, 5, 21, 5, 45},    {45, 21, 5, 21, 50, 0},   {45, 21, 5, 22, 0, -10},
        {30, 23, 50, 0, 10, 10},   {120, 22, 30, 0, 10, 20}, {3, 23, 59, 0, 1, 1},
        {999, 0, 0, 23, 59, -440},
    };
    for (const auto& r : rows)
        EXPECT_EQ(MinutesLeftAt(r.limit, static_cast<std::uint16_t>(r.startHour),
                                static_cast<std::uint16_t>(r.startMinute), r.hour, r.minute),
                  r.left)
            << r.startHour << ":" << r.startMinute << " +" << r.limit << " at " << r.hour << ":"
            << r.minute;
}

}  // namespace
}  // namespace kit
