#include "comm/port_io.h"

#include <array>

#include "pc/cpu/cpu.h"
#include "pc/uart/chip.h"

namespace comm {
namespace {

constexpr std::size_t kMaxText = 255;
constexpr std::uint8_t kTransmitterIdle = pc::uart::lsr::kTransmitterEmpty;
constexpr std::uint8_t kDtrLine = pc::uart::mcr::kDtr;
constexpr std::uint8_t kRtsLine = pc::uart::mcr::kRts;
constexpr int kCaseDistance = 'a' - 'A';

void IgnoreReceived(PortRecord*, std::uint8_t) {}

bool IgnoreCase(const PortRecord* port) {
    return (port->Options & option::kIgnoreCase) != 0;
}

std::uint16_t Base(std::uint16_t code) {
    return code % status::kPortErrorOffset;
}

bool TimedOutOrAborted(std::uint16_t code) {
    return Base(code) == status::kTimeout || Base(code) == status::kAborted;
}

// Reports a time-out or an abort left by a wait through the port's error path.
void RaiseIfTimedOut(PortRecord* port) {
    if (TimedOutOrAborted(AsyncStatus))
        Ops.RaisePortError(
            port, static_cast<std::uint16_t>(Base(AsyncStatus) + status::kPortErrorOffset));
}

std::uint8_t UpperByte(std::uint8_t c) {
    return c >= 'a' && c <= 'z' ? static_cast<std::uint8_t>(c - kCaseDistance) : c;
}

void FoldForPort(const PortRecord* port, TerminatorSet& terminators) {
    if (!IsEmpty(terminators) && IgnoreCase(port)) FoldTerminatorCase(terminators);
}

// Stores the i-th byte of a text read; true when the read ends with it: at a terminator
// (dropped unless the port keeps it), at MaxLen bytes, or past 255 bytes (12925).
bool StoreTextByte(PortRecord* port, pc::Text& s, std::uint8_t c, std::size_t i,
                   std::uint8_t maxLen, const TerminatorSet& terminators) {
    s.Append(static_cast<char>(c));
    const bool terminator = Contains(terminators, c);
    if (terminator || (maxLen > 0 && i >= maxLen)) {
        if (terminator && !(port->Options & option::kKeepTerminator)) s.Truncate(i - 1);
        return true;
    }
    if (i == kMaxText) {
        Ops.RaisePortError(port, status::kPortErrorOffset + status::kTextTooLong);
        return true;
    }
    return false;
}

}  // namespace

ReceiveEchoProc ReceiveEchoHook = IgnoreReceived;

void InitialisePortIo() {
    ReceiveEchoHook = IgnoreReceived;
}

void Include(TerminatorSet& set, std::uint8_t c) {
    set.Bits[c / 8] = static_cast<std::uint8_t>(set.Bits[c / 8] | (1u << (c % 8)));
}

bool Contains(const TerminatorSet& set, std::uint8_t c) {
    return (set.Bits[c / 8] >> (c % 8)) & 1u;
}

bool IsEmpty(const TerminatorSet& set) {
    for (std::uint8_t b : set.Bits)
        if (b != 0) return false;
    return true;
}

void FoldTerminatorCase(TerminatorSet& set) {
    for (int c = 64; c <= 96; ++c)
        if (Contains(set, static_cast<std::uint8_t>(c)))
            Include(set, static_cast<std::uint8_t>(c + 32));
    for (int c = 96; c <= 128; ++c)
        if (Contains(set, static_cast<std::uint8_t>(c)))
            Include(set, static_cast<std::uint8_t>(c - 32));
}

bool WaitAborted(PortRecord* port, const TickTimer& timer) {
    if (TimerExpired(timer)) {
        AsyncStatus = status::kTimeout;
        return true;
    }
    if (port->AbortCheck != nullptr && port->AbortCheck()) {
        AsyncStatus = status::kAborted;
        return true;
    }
    return false;
}

void ReadCharTimed(PortRecord* port, std::uint8_t& c, std::uint16_t ticks) {
    AsyncStatus = status::kOk;
    c = 0xFF;
    if (Ops.InputAvailable(port)) {
        Ops.ReadChar(port, c);
        return;
    }
    TickTimer timer;
    StartTimerTicks(timer, ticks);
    while (!Ops.InputAvailable(port) && !WaitAborted(port, timer)) IdleUntilExpiry(timer);
    if (AsyncStatus == status::kTimeout || AsyncStatus == status::kAborted) {
        RaiseIfTimedOut(port);
        return;
    }
    Ops.ReadChar(port, c);
}

void PeekCharTimed(PortRecord* port, std::uint8_t& c, std::uint16_t position, std::uint16_t ticks) {
    AsyncStatus = status::kOk;
    const auto ready = [&] {
        return position == 1 ? Ops.InputAvailable(port) : InputCount(port) >= position;
    };
    if (ready()) {
        Ops.PeekBufferedChar(port, c, position);
        return;
    }
    TickTimer timer;
    StartTimerTicks(timer, ticks);
    bool isReady = false;
    while (!(isReady = ready()) && !WaitAborted(port, timer)) IdleUntilExpiry(timer);
    if (isReady) Ops.PeekBufferedChar(port, c, position);
    if (AsyncStatus == status::kTimeout || AsyncStatus == status::kAborted) RaiseIfTimedOut(port);
}

bool TerminatorBuffered(PortRecord* port, std::uint8_t maxLen, TerminatorSet terminators) {
    if (!port->LocalInput) {
        Ops.RaisePortError(port, status::kPortErrorOffset + status::kNoLocalInput);
        return false;
    }
    const std::uint16_t n = InputCount(port);
    if (maxLen > 0 && n >= maxLen) return true;
    if (IsEmpty(terminators)) return false;
    if (IgnoreCase(port)) FoldTerminatorCase(terminators);
    for (std::uint16_t position = 1; position <= n; ++position) {
        std::uint8_t c = 0;
        Ops.PeekBufferedChar(port, c, position);
        if (Contains(terminators, c)) return true;
    }
    return false;
}

void ReadTextNow(PortRecord* port, pc::Text& s, std::uint8_t maxLen, TerminatorSet terminators) {
    AsyncStatus = status::kOk;
    s.Clear();
    if (maxLen == 0 && IsEmpty(terminators)) {
        Ops.RaisePortError(port, status::kPortErrorOffset + status::kBadArgument);
        return;
    }
    FoldForPort(port, terminators);
    if (!(port->Options & option::kPartialReads) && port->LocalInput &&
        !TerminatorBuffered(port, maxLen, terminators)) {
        Ops.RaisePortError(port, status::kPortErrorOffset + status::kNothingToRead);
        return;
    }
    for (std::size_t i = 1;; ++i) {
        if (!Ops.InputAvailable(port)) {
            const std::uint16_t code = i == 1 ? status::kNothingToRead : status::kTextIncomplete;
            Ops.RaisePortError(port, static_cast<std::uint16_t>(status::kPortErrorOffset + code));
            return;
        }
        std::uint8_t c = 0;
        Ops.ReadChar(port, c);
        if (AsyncStatus != status::kOk) return;  // the bytes before this one stay in s
        if (StoreTextByte(port, s, c, i, maxLen, terminators)) return;
    }
}

void ReadTextTimed(PortRecord* port, pc::Text& s, std::uint8_t maxLen, TerminatorSet terminators,
                   std::uint16_t ticks) {
    AsyncStatus = status::kOk;
    s.Clear();
    TickTimer timer;
    StartTimerTicks(timer, ticks);
    FoldForPort(port, terminators);

    if (port->LocalInput) {
        bool aborted = false;
        while (!TerminatorBuffered(port, maxLen, terminators) &&
               !(aborted = WaitAborted(port, timer)))
            IdleUntilExpiry(timer);
        const std::uint16_t waited = aborted ? AsyncStatus : status::kOk;
        const auto raiseWaited = [&] {
            Ops.RaisePortError(port, static_cast<std::uint16_t>(waited + status::kPortErrorOffset));
        };
        if (waited != status::kOk && !(port->Options & option::kPartialReads)) {
            raiseWaited();
            return;
        }
        ReadTextNow(port, s, maxLen, terminators);
        const std::uint16_t left = Base(AsyncStatus);
        if (waited != status::kOk && (left == status::kOk || left == status::kNothingToRead ||
                                      left == status::kTextIncomplete))
            raiseWaited();
        return;
    }

    // Without a local input ring each byte gets the whole time-out of its own.
    for (std::size_t i = 1;; ++i) {
        std::uint8_t c = 0;
        ReadCharTimed(port, c, ticks);
        if (AsyncStatus != status::kOk) {
            if (Base(AsyncStatus) == status::kNothingToRead)
                Ops.RaisePortError(port, status::kPortErrorOffset + status::kTextIncomplete);
            return;
        }
        if (StoreTextByte(port, s, c, i, maxLen, terminators)) return;
    }
}

void WaitForText(PortRecord* port, const pc::Text& text, std::uint16_t ticks) {
    AsyncStatus = status::kOk;
    pc::Text wanted = text;
    const bool ignoreCase = IgnoreCase(port);
    if (ignoreCase) UpperCase(wanted);
    // restart[i]: how much of a match of the text's first i + 1 bytes still stands when the
    // next byte does not fit, the longest proper prefix of those bytes that is also a suffix
    // of them (the Knuth-Morris-Pratt prefix function).
    std::array<std::uint8_t, kMaxText> restart{};
    for (std::size_t i = 1, k = 0; i < wanted.size(); ++i) {
        while (k > 0 && wanted.Byte(i) != wanted.Byte(k)) k = restart[k - 1];
        if (wanted.Byte(i) == wanted.Byte(k)) ++k;
        restart[i] = static_cast<std::uint8_t>(k);
    }
    TickTimer timer;
    StartTimerTicks(timer, ticks);
    std::size_t matched = 0;
    for (;;) {
        const bool available = Ops.InputAvailable(port);
        if (available) {
            std::uint8_t c = 0;
            Ops.ReadChar(port, c);
            if (ReceiveEchoHook != nullptr) ReceiveEchoHook(port, c);
            if (ignoreCase) c = UpperByte(c);
            // An empty text never matches.
            if (!wanted.empty()) {
                while (matched > 0 && wanted.Byte(matched) != c) matched = restart[matched - 1];
                if (wanted.Byte(matched) == c && ++matched == wanted.size()) return;
            }
        }
        if (WaitAborted(port, timer) || AsyncStatus != status::kOk) break;
        if (!available) IdleUntilExpiry(timer);
    }
    RaiseIfTimedOut(port);
}

void PurgeInput(PortRecord* port) {
    Ops.DiscardBuffers(port, true, false);
}

void PurgeOutput(PortRecord* port) {
    Ops.DiscardBuffers(port, false, true);
}

std::uint16_t InputCount(PortRecord* port) {
    std::uint16_t inFree = 0;
    std::uint16_t outFree = 0;
    std::uint16_t inUsed = 0;
    std::uint16_t outUsed = 0;
    Ops.QueryBufferCounts(port, inFree, outFree, inUsed, outUsed);
    return inUsed;
}

void DrainOutput(PortRecord* port, std::uint16_t ticks) {
    AsyncStatus = status::kOk;
    TickTimer timer;
    StartTimerTicks(timer, ticks);
    while (AsyncStatus == status::kOk && port->OutCount != 0 && !WaitAborted(port, timer))
        IdleUntilExpiry(timer);
    RaiseIfTimedOut(port);
}

void EnableHardwareFlow(PortRecord* port, std::uint16_t stopLevel, std::uint16_t resumeLevel,
                        std::uint16_t flowOptions) {
    Ops.SetHardwareFlow(port, true, stopLevel, resumeLevel, flowOptions);
}

void SetDtr(PortRecord* port, bool on) {
    Ops.SetModemControl(port, on, (port->ModemControl & kRtsLine) != 0);
}

void SetRts(PortRecord* port, bool on) {
    Ops.SetModemControl(port, (port->ModemControl & kDtrLine) != 0, on);
}

bool TransmitterEmpty(PortRecord* port) {
    port->LineStatus = Ops.ReadLineStatus(port);
    return (port->LineStatus & kTransmitterIdle) != 0;
}

void SetPortOptions(PortRecord* port, std::uint16_t bits) {
    port->Options = static_cast<std::uint16_t>(port->Options | (bits & ~option::kLayerOwned));
}

void ClearPortOptions(PortRecord* port, std::uint16_t bits) {
    port->Options = static_cast<std::uint16_t>(port->Options & ~(bits & ~option::kLayerOwned));
}

bool PortOptionsSet(PortRecord* port, std::uint16_t bits) {
    return (port->Options & bits) == bits;
}

}  // namespace comm
