// The key wait's decisions as one pure function: what a pass of the wait sees in, what it
// must do out. The wait (keys.cpp) gathers what it sees in its own order (the carrier first,
// then the key and the hot keys' answer, then, after the release of the time slice, the
// clock) and carries out what this says; nothing here reads a device or the clock.
#pragma once

#include <cstdint>

namespace kit {

struct WaitPass {
    // The call.
    bool localMode = false;
    bool carrierCheck = true;
    bool carrier = true;  // as seen at the start of the pass
    bool sysopKeysOff = false;
    bool timeLimitOn = true;
    // The key of the pass: 0 for none (a NUL from the caller is none), from the caller or
    // from the local keyboard, and what the hot keys answered when it was offered to them.
    std::uint8_t key = 0;
    bool keyRemote = false;
    bool hotKeyHandled = false;
    // The timers after the release of the time slice.
    std::int32_t inactiveSeconds = 0;
    std::uint16_t inactivityWarning = 120;
    std::uint16_t inactivityTimeout = 180;
    bool inactivityWarned = false;
    std::int16_t minutesLeft = 0;
    bool timeWarningGiven = false;
};

enum class WaitEnd : std::uint8_t {
    kNone,
    kNoCarrier,   // exit code 99, before anything else is looked at
    kTimeLimit,   // the expiry text and a hang-up
    kInactivity,  // the time-out screen, the report and a hang-up
};

struct WaitDecision {
    bool offerToHotKeys = false;  // a local key goes to the hot keys first
    bool restart = false;         // they took it: the wait starts afresh, nothing else
    bool warnInactivity = false;  // the warnings, in this order, before any end
    bool warnTime = false;
    WaitEnd end = WaitEnd::kNone;
    bool returnKey = false;  // the pass ends the wait with its key
    friend bool operator==(const WaitDecision&, const WaitDecision&) = default;
};

WaitDecision DecideWaitPass(const WaitPass& pass);

// Minutes left in a call with `limit` minutes that started at startHour:startMinute, at
// hour:minute of the local clock; past midnight the hours count on from 24. Seconds are not
// counted; the result wraps as a 16-bit signed number.
std::int16_t MinutesLeftAt(std::int16_t limit, std::uint16_t startHour, std::uint16_t startMinute,
                           int hour, int minute);

}  // namespace kit
