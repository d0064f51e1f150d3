#include "kit/input/keys.h"

#include <string>

#include "comm/modem.h"
#include "comm/port.h"
#include "comm/port_io.h"
#include "comm/timers.h"
#include "kit/input/supervision.h"
#include "kit/input/sysop_keys.h"
#include "kit/lifecycle/door_state.h"
#include "kit/output/format.h"
#include "kit/output/output.h"
#include "kit/output/screen_file.h"
#include "pc/bios/keyboard.h"
#include "pc/bios/timer.h"
#include "pc/cpu/cpu.h"
#include "pc/dos/dos.h"
#include "pc/memory/memory.h"
#include "pc/scheduler/scheduler.h"

namespace kit {
namespace {

void FlushKeyboardBuffer() {
    pc::cpu::InterruptsDisabled cli;
    pc::memory::PokeWord(pc::bios::kBdaSegment, pc::bios::kKeyboardHead,
                         pc::memory::PeekWord(pc::bios::kBdaSegment, pc::bios::kKeyboardTail));
}

bool LocalKeyWaiting() {
    pc::bios::KeyWord k;
    return pc::bios::PeekKey(k);
}

// The warning on the line above the cursor, and the cursor back where it stood.
void WarnAboveCursor(const Text& warning) {
    WriteText(Text("\x1b[1A\a\a") + warning.view() + "\x1b[1B\x1b[" +
              NumberText(static_cast<std::int32_t>(warning.size()), 0).view() + "D");
}

// The first tick count past the timer's start at which its elapsed seconds reach `seconds`.
std::int32_t TicksUntilSeconds(std::int32_t seconds) {
    std::int32_t ticks = comm::TicksFromSeconds(seconds) - 9;
    while (ticks > 0 && comm::SecondsFromTicks(ticks - 1) >= seconds) --ticks;
    while (comm::SecondsFromTicks(ticks) < seconds) ++ticks;
    return ticks;
}

void WakeAfterTicks(const comm::TickTimer& timer, std::int32_t ticks) {
    pc::scheduler::AddWakeup(
        pc::bios::TimeOfTicks(static_cast<std::uint32_t>(timer.Start + ticks)));
}

// What the wait sees of the call and its timers now; the key is the caller's to fill in.
WaitPass ObservePass(std::int32_t inactiveSeconds) {
    WaitPass p;
    p.localMode = Door.LocalMode;
    p.carrierCheck = Door.CarrierCheck;
    p.carrier = Door.LocalMode || !Door.CarrierCheck || PortCarrierDetect();
    p.sysopKeysOff = Door.SysopKeysOff;
    p.timeLimitOn = Door.TimeLimitOn;
    p.inactiveSeconds = inactiveSeconds;
    p.inactivityWarning = Door.InactivityWarning;
    p.inactivityTimeout = Door.InactivityTimeout;
    p.inactivityWarned = Door.InactivityWarned;
    p.minutesLeft = Door.TimeLimitOn ? MinutesLeft() : 0;
    p.timeWarningGiven = Door.TimeWarningGiven;
    return p;
}

// The moments at which the wait has something to decide, so that it need not wake for
// anything else: the inactivity warning and time-out, and the next minute of the clock (the
// minutes left change then). A warning or an end that is due already is a moment that is now:
// the release of the time slice comes back at once.
void ArmSupervision(const comm::TickTimer& timer, const WaitPass& now) {
    // Only moments still to come: one that has passed would make every wait return at once.
    if (!now.inactivityWarned) WakeAfterTicks(timer, TicksUntilSeconds(Door.InactivityWarning));
    WakeAfterTicks(timer, TicksUntilSeconds(Door.InactivityTimeout));
    if (Door.TimeLimitOn) {
        const pc::clock::Micros minute = 60 * pc::clock::kSecond;
        pc::scheduler::AddWakeup((pc::clock::Now() / minute + 1) * minute);
    }
    const WaitDecision due = DecideWaitPass(now);
    if (due.warnInactivity || due.warnTime || due.end != WaitEnd::kNone)
        pc::scheduler::AddWakeup(pc::clock::Now());
}

[[noreturn]] void InactivityTimeoutExit() {
    BoundOutputWait();
    DisplayFile(pc::Get(Door.HostConfig, config::ScreenFilesDir) + "TIMEOUT", false);
    NewLine();
    Door.PipeCodesOn = true;
    WriteText(Text("|07TAVRiN: Inactivity occured at ") + TimeText('E').view());
    WriteText(Text(" on ") + DateText('L').view() + ".");
    HangUpAndExit();
}

[[noreturn]] void TimeLimitExit() {
    BoundOutputWait();
    SetColourPair(7, 0);
    NewLine();
    WriteText("Your time limit has expired, please call back tomorrow.");
    HangUpAndExit();
}

}  // namespace

std::uint8_t FoldScanCode(std::uint8_t s) {
    const bool plus128 = s == 0x0F || (s >= 0x10 && s <= 0x19) || (s >= 0x1E && s <= 0x26) ||
                         (s >= 0x2C && s <= 0x32) || (s >= 0x3B && s <= 0x44) ||
                         (s >= 0x47 && s <= 0x49) || s == 0x4B || s == 0x4D ||
                         (s >= 0x4F && s <= 0x7F);
    if (plus128) return static_cast<std::uint8_t>(s + 128);
    if (s >= 0x80 && s <= 0x8C) return static_cast<std::uint8_t>(s + 6);
    return s;
}

bool KeyAvailable() {
    if (LocalKeyWaiting()) return true;
    return !Door.LocalMode && comm::Ops.InputAvailable(Door.Port);
}

std::uint8_t ReadLocalKey() {
    pc::bios::KeyWord k = pc::bios::ReadKey();
    // The BIOS gives 0 as the character of an extended key.
    if (k.ascii == 0) return FoldScanCode(k.scan);
    return k.ascii;
}

std::uint8_t ReadRemoteKey() {
    std::uint8_t c = 0;
    comm::Ops.ReadChar(Door.Port, c);
    if (comm::AsyncStatus != 0) comm::PurgeInput(Door.Port);
    return c;
}

void ReleaseTimeSlice() {
    pc::bios::SystemServices(0x1000);
    pc::dos::Multiplex(0x1680);
}

std::uint8_t WaitForKey() {
    for (;;) {
        Door.LastKeyRemote = true;
        comm::StartTimerSeconds(Door.InactivityTimer, Door.InactivityTimeout);
        Door.InactivityWarned = false;
        for (;;) {
            WaitPass pass = ObservePass(comm::ElapsedSeconds(Door.InactivityTimer));
            if (DecideWaitPass(pass).end == WaitEnd::kNoCarrier) NoCarrierExit();
            if (LocalKeyWaiting()) {
                pass.key = ReadLocalKey();
                Door.LastKeyRemote = false;
            } else if (!Door.LocalMode && comm::Ops.InputAvailable(Door.Port)) {
                pass.key = ReadRemoteKey();
            }
            pass.keyRemote = Door.LastKeyRemote;
            if (DecideWaitPass(pass).offerToHotKeys) pass.hotKeyHandled = HandleSysopKey(pass.key);
            if (DecideWaitPass(pass).restart) break;  // consumed: the wait starts afresh

            ArmSupervision(Door.InactivityTimer, pass);
            ReleaseTimeSlice();
            const WaitPass seen = ObservePass(comm::ElapsedSeconds(Door.InactivityTimer));
            pass.inactiveSeconds = seen.inactiveSeconds;
            pass.minutesLeft = seen.minutesLeft;
            const WaitDecision d = DecideWaitPass(pass);
            if (d.warnInactivity) {
                Door.InactivityWarned = true;
                WarnAboveCursor(
                    Text("Warning: Inactivity timeout in ") +
                    NumberText(Door.InactivityTimeout - Door.InactivityWarning, 0).view() +
                    " sec.");
            }
            if (d.warnTime) {
                Door.TimeWarningGiven = true;
                WarnAboveCursor("Warning: Less then 2 minutes remaining for this call.");
            }
            if (d.end == WaitEnd::kTimeLimit) TimeLimitExit();
            if (d.end == WaitEnd::kInactivity) InactivityTimeoutExit();
            if (d.returnKey) return pass.key;
        }
    }
}

std::uint8_t GetKey() {
    std::uint8_t key = WaitForKey();
    if (Door.LastKeyRemote && key == key::kEsc) {
        bool more = false;
        for (int poll = 0; poll < kEscapePolls && !more; ++poll) more = KeyAvailable();
        if (more) {
            key = WaitForKey();
            if (key == '[') {
                key = WaitForKey();
                switch (key & ~0x20) {
                    case 'A':
                        return key::kUp;
                    case 'B':
                        return key::kDown;
                    case 'C':
                        return key::kRight;
                    case 'D':
                        return key::kLeft;
                    case 'H':
                        return key::kHome;
                    case 'K':
                        return key::kEnd;
                    default:
                        break;
                }
            }
        }
    }
    FlushKeyboardBuffer();
    return key;
}

void SuperviseStalledOutput(const comm::TickTimer& stalled) {
    // The ends of an idle call, counted from when the output stopped moving; no warning can
    // reach a caller whose line takes nothing.
    WaitPass pass = ObservePass(comm::ElapsedSeconds(stalled));
    pass.inactivityWarned = pass.timeWarningGiven = true;
    switch (DecideWaitPass(pass).end) {
        case WaitEnd::kNoCarrier:
            NoCarrierExit();
        case WaitEnd::kTimeLimit:
            TimeLimitExit();
        case WaitEnd::kInactivity:
            InactivityTimeoutExit();
        case WaitEnd::kNone:
            break;
    }
    ArmSupervision(stalled, pass);
}

std::int16_t MinutesLeft() {
    const pc::dos::Time now = pc::dos::GetTime();
    return MinutesLeftAt(Door.CallTimeLimit, Door.StartHour, Door.StartMinute, now.hour,
                         now.minute);
}

void HangUpAndExit() {
    if (!Door.LocalMode) comm::HangUp(Door.Modem, 0, true);
    pc::runtime::Halt(0);
}

}  // namespace kit
