#include "kit/input/supervision.h"

namespace kit {

WaitDecision DecideWaitPass(const WaitPass& p) {
    WaitDecision d;
    if (!p.localMode && p.carrierCheck && !p.carrier) {
        d.end = WaitEnd::kNoCarrier;
        return d;
    }
    d.offerToHotKeys = p.key != 0 && !p.keyRemote && !p.sysopKeysOff;
    if (d.offerToHotKeys && p.hotKeyHandled) {
        d.restart = true;
        return d;
    }
    d.warnInactivity = p.inactiveSeconds >= p.inactivityWarning && !p.inactivityWarned;
    if (p.timeLimitOn) {
        if (p.minutesLeft == 2 && !p.timeWarningGiven)
            d.warnTime = true;
        else if (p.minutesLeft <= 0)
            d.end = WaitEnd::kTimeLimit;
    }
    // A key that comes in the very pass in which the time-out is reached does not save it.
    if (d.end == WaitEnd::kNone && p.inactiveSeconds >= p.inactivityTimeout)
        d.end = WaitEnd::kInactivity;
    d.returnKey = d.end == WaitEnd::kNone && p.key != 0;
    return d;
}

std::int16_t MinutesLeftAt(std::int16_t limit, std::uint16_t startHour, std::uint16_t startMinute,
                           int hour, int minute) {
    if (hour < startHour) hour += 24;
    return static_cast<std::int16_t>(limit + startMinute - minute - (hour - startHour) * 60);
}

}  // namespace kit
