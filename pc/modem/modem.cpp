#include "pc/modem/modem.h"

#include <array>
#include <deque>
#include <span>
#include <string>
#include <string_view>

#include "pc/clock/clock.h"
#include "pc/scheduler/scheduler.h"

namespace pc::modem {
namespace {

using clock::Micros;

namespace result {
inline constexpr int kOk = 0;
inline constexpr int kConnect = 1;
inline constexpr int kRing = 2;
inline constexpr int kNoCarrier = 3;
inline constexpr int kError = 4;
}  // namespace result

struct RateResult {
    std::int32_t rate;
    int code;  // its numeric result with X1 and above
};
constexpr RateResult kRates[] = {{300, result::kConnect},
                                 {1200, 5},
                                 {2400, 10},
                                 {4800, 11},
                                 {9600, 12},
                                 {14400, 13},
                                 {19200, 14},
                                 {28800, 15},
                                 {57600, 18}};

namespace sreg {
inline constexpr std::size_t kAutoAnswerRings = 0;
inline constexpr std::size_t kRingCount = 1;
inline constexpr std::size_t kEscapeChar = 2;
inline constexpr std::size_t kCarriageReturn = 3;
inline constexpr std::size_t kLineFeed = 4;
inline constexpr std::size_t kBackspace = 5;
inline constexpr std::size_t kGuardTime = 12;  // in 1/50 s
inline constexpr std::size_t kDtrDelay = 25;   // in 1/100 s
}  // namespace sreg

// A Hayes modem's command buffer holds 40 characters after the AT.
constexpr std::size_t kCommandCapacity = 40;
// The ring cadence: 2 s of ringing in every 6 s.
constexpr Micros kRingPeriod = 6 * clock::kSecond;
constexpr Micros kRingOn = 2 * clock::kSecond;
// An escape character above 127 turns the escape sequence off.
constexpr std::uint8_t kLastEscapeChar = 127;

// What ATZ and AT&F restore.
struct Profile {
    std::array<std::uint8_t, 256> s{};
    bool echo = true;
    bool verbal = true;
    bool quiet = false;
    int resultLevel = 4;  // X
    int dcdMode = 1;      // &C
    int dtrMode = 2;      // &D
};

Profile FactoryProfile() {
    Profile p;
    p.s[sreg::kEscapeChar] = '+';
    p.s[sreg::kCarriageReturn] = 0x0D;
    p.s[sreg::kLineFeed] = 0x0A;
    p.s[sreg::kBackspace] = 0x08;
    p.s[6] = 2;    // wait for dial tone, s
    p.s[7] = 50;   // wait for carrier, s
    p.s[8] = 2;    // comma pause, s
    p.s[9] = 6;    // carrier detect time, 1/10 s
    p.s[10] = 14;  // carrier loss time, 1/10 s
    p.s[11] = 95;  // tone dialling speed, ms
    p.s[sreg::kGuardTime] = 50;
    p.s[sreg::kDtrDelay] = 5;
    return p;
}

enum class Hunt : std::uint8_t { kIdle, kGotA, kLine };

struct Modem {
    line::Line telephone;
    std::int32_t rate = 14400;
    Profile p = FactoryProfile();

    bool connected = false;  // a call is up (online, or in online command state)
    bool online = false;     // bytes pass through
    bool offHook = false;    // what the telephone side sees as DTR
    bool dtr = false;        // the computer's DTR and RTS
    bool rts = false;
    bool dtrOffPending = false;  // DTR went off and has not been off for S25 yet
    Micros dtrOffAt = 0;
    std::uint8_t telephoneStatus = 0;

    Hunt hunt = Hunt::kIdle;
    char aCase = 'A';
    std::string command;  // the line after AT
    bool overflow = false;
    std::string lastCommand;  // for A/
    std::size_t currentRegister = 0;

    int plusCount = 0;  // escape characters seen in a row, each within the guard time
    Micros lastByteAt = 0;

    bool ringing = false;
    Micros nextRingAt = 0;
    Micros ringOffAt = 0;

    std::deque<line::RxByte> toComputer;  // echo, results and data held for the UART
};

Micros GuardTime(const Modem& m) {
    return static_cast<Micros>(m.p.s[sreg::kGuardTime]) * clock::kSecond / 50;
}

Micros DtrDelay(const Modem& m) {
    return static_cast<Micros>(m.p.s[sreg::kDtrDelay]) * clock::kSecond / 100;
}

void Put(Modem& m, std::uint8_t b) {
    m.toComputer.push_back({b, 0});
}

void PutText(Modem& m, std::string_view text) {
    for (char c : text) Put(m, static_cast<std::uint8_t>(c));
}

void PutLineStart(Modem& m) {
    Put(m, m.p.s[sreg::kCarriageReturn]);
    Put(m, m.p.s[sreg::kLineFeed]);
}

// Information text: CR LF text CR LF in verbal mode, text CR LF in numeric mode. Q1 does not
// silence it.
void Information(Modem& m, std::string_view text) {
    if (m.p.verbal) PutLineStart(m);
    PutText(m, text);
    PutLineStart(m);
}

void Result(Modem& m, int code, std::string_view verbal) {
    if (m.p.quiet) return;
    if (m.p.verbal) {
        PutLineStart(m);
        PutText(m, verbal);
        PutLineStart(m);
    } else {
        PutText(m, std::to_string(code));
        Put(m, m.p.s[sreg::kCarriageReturn]);
    }
}

void Result(Modem& m, int code) {
    static constexpr std::string_view kTexts[] = {"OK", "CONNECT", "RING", "NO CARRIER", "ERROR"};
    Result(m, code, kTexts[code]);
}

void ConnectResult(Modem& m) {
    if (m.p.resultLevel == 0 || m.rate == 300) return Result(m, result::kConnect);
    for (const RateResult& r : kRates)
        if (r.rate == m.rate) return Result(m, r.code, "CONNECT " + std::to_string(r.rate));
}

void SetHook(Modem& m, bool offHook) {
    m.offHook = offHook;
    m.telephone.ops->control(m.telephone.self, offHook, m.rts);
}

bool TelephoneCarrier(const Modem& m) {
    return (m.telephoneStatus & line::status::kDcd) != 0;
}

void Connect(Modem& m) {
    m.connected = true;
    m.online = true;
    m.ringing = false;
    m.ringOffAt = 0;
    m.p.s[sreg::kRingCount] = 0;
    m.plusCount = 0;
    m.lastByteAt = clock::Now();
    SetHook(m, true);
    ConnectResult(m);
}

void EndCall(Modem& m) {
    m.connected = false;
    m.online = false;
    m.plusCount = 0;
    SetHook(m, false);
}

void Reset(Modem& m) {
    if (m.connected) EndCall(m);
    m.p = FactoryProfile();
    m.currentRegister = 0;
}

// Hands on what the telephone side still holds, ahead of the result that ends the online
// state (NO CARRIER, or the OK of an escape).
void DrainTelephone(Modem& m) {
    constexpr std::size_t kMostHeld = 65536;
    line::RxByte chunk[256];
    for (std::size_t total = 0; total < kMostHeld;) {
        std::size_t n = m.telephone.ops->receive(m.telephone.self, chunk, std::size(chunk));
        if (n == 0) break;
        m.toComputer.insert(m.toComputer.end(), chunk, chunk + n);
        total += n;
    }
}

void Ring(Modem& m, Micros now) {
    Result(m, result::kRing);
    std::uint8_t& rings = m.p.s[sreg::kRingCount];
    if (rings < 255) ++rings;
    m.ringOffAt = now + kRingOn;
    m.nextRingAt = now + kRingPeriod;
    scheduler::AddWakeup(m.ringOffAt);
    scheduler::AddWakeup(m.nextRingAt);
    // &D2 and &D3 keep the modem from answering while the computer's DTR is off.
    std::uint8_t answerAfter = m.p.s[sreg::kAutoAnswerRings];
    if (answerAfter > 0 && rings >= answerAfter && (m.dtr || m.p.dtrMode < 2)) Connect(m);
}

// The computer's DTR has been off for S25: &D0 ignores it, &D1 escapes to command state, &D2
// hangs up, &D3 resets. Without a call only &D3 acts, and silently.
void DtrWentOff(Modem& m) {
    switch (m.p.dtrMode) {
        case 1:
            if (m.online) {
                m.online = false;
                Result(m, result::kOk);
            }
            break;
        case 2:
            if (m.connected) {
                EndCall(m);
                Result(m, result::kOk);
            }
            break;
        case 3: {
            bool hadCall = m.connected;
            Reset(m);
            if (hadCall) Result(m, result::kOk);
            break;
        }
        default:
            break;
    }
}

// Follows the computer's DTR, the telephone side and the clock: a lost carrier, an escape
// whose trailing guard time has passed, an incoming call. Every operation of the line starts
// here.
void Poll(Modem& m) {
    Micros now = clock::Now();
    if (m.dtrOffPending && now - m.dtrOffAt >= DtrDelay(m)) {
        m.dtrOffPending = false;
        DtrWentOff(m);
    }
    bool hadCarrier = TelephoneCarrier(m);
    m.telephoneStatus = m.telephone.ops->modemStatus(m.telephone.self);
    bool carrier = TelephoneCarrier(m);
    if (m.connected) {
        if (!carrier) {
            if (m.online) DrainTelephone(m);
            EndCall(m);
            Result(m, result::kNoCarrier);
        } else if (m.online && m.plusCount == 3 && now - m.lastByteAt >= GuardTime(m)) {
            DrainTelephone(m);  // what came during the guard time is still data
            m.plusCount = 0;
            m.online = false;
            Result(m, result::kOk);
        }
        return;
    }
    if (!carrier) {
        m.ringing = false;
        m.p.s[sreg::kRingCount] = 0;
    } else if (!hadCarrier) {
        m.ringing = true;
        m.nextRingAt = now;
    }
    if (m.ringing && now >= m.nextRingAt) Ring(m, now);
}

// Digits from cmd[i]; none reads as 0. False when the value does not fit a byte.
bool ReadNumber(std::string_view cmd, std::size_t& i, int& value) {
    value = 0;
    bool fits = true;
    for (; i < cmd.size() && cmd[i] >= '0' && cmd[i] <= '9'; ++i) {
        value = value * 10 + (cmd[i] - '0');
        if (value > 255) {
            fits = false;
            value = 256;
        }
    }
    return fits;
}

char Upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

// Commands that are accepted with OK and change nothing here, with their highest value:
// speaker (M, L), line standards (B, F, N), dial method (P, T), and so on.
struct Accepted {
    char letter;
    int highest;
};
constexpr Accepted kAcceptedPlain[] = {{'B', 1}, {'C', 1}, {'F', 1}, {'L', 3}, {'M', 3},
                                       {'N', 1}, {'P', 0}, {'T', 0}, {'W', 2}, {'Y', 1}};
constexpr Accepted kAcceptedAmpersand[] = {{'G', 2}, {'J', 1}, {'K', 6}, {'L', 1},
                                           {'M', 3}, {'P', 1}, {'Q', 6}, {'R', 1},
                                           {'S', 1}, {'W', 1}, {'X', 2}, {'Y', 1}};

bool IsAccepted(std::span<const Accepted> table, char letter, int value) {
    for (const Accepted& a : table)
        if (a.letter == letter) return value <= a.highest;
    return false;
}

// Runs one command line (what followed AT). Each command acts in turn; the first that fails
// ends the line with ERROR. A, D, O and Z end the line with their own result.
void Execute(Modem& m, std::string_view cmd) {
    std::size_t i = 0;
    while (i < cmd.size()) {
        char letter = Upper(cmd[i++]);
        int n = 0;
        bool ok = true;
        switch (letter) {
            case 'A':
                if (m.connected) {  // a call is up already
                    ok = false;
                    break;
                }
                if (TelephoneCarrier(m)) return Connect(m);
                EndCall(m);
                return Result(m, result::kNoCarrier);
            case 'D': {
                if (m.connected) {
                    ok = false;
                    break;
                }
                std::string_view number = cmd.substr(i);
                // A dial string ending in ';' returns to command state after dialling.
                if (!number.empty() && number.back() == ';') return Result(m, result::kOk);
                if (TelephoneCarrier(m)) return Connect(m);
                EndCall(m);
                return Result(m, result::kNoCarrier);
            }
            case 'O':
                ok = ReadNumber(cmd, i, n) && n <= 1;
                if (!ok) break;
                if (!m.connected) return Result(m, result::kNoCarrier);
                m.online = true;
                m.plusCount = 0;
                m.lastByteAt = clock::Now();
                return ConnectResult(m);
            case 'Z':
                ok = ReadNumber(cmd, i, n) && n <= 1;
                if (!ok) break;
                Reset(m);
                return Result(m, result::kOk);
            case 'H':
                ok = ReadNumber(cmd, i, n) && n <= 1;
                if (ok && n == 0 && m.connected) EndCall(m);
                break;
            case 'E':
            case 'Q':
            case 'V':
                ok = ReadNumber(cmd, i, n) && n <= 1;
                if (!ok) break;
                (letter == 'E' ? m.p.echo : letter == 'Q' ? m.p.quiet : m.p.verbal) = n == 1;
                break;
            case 'X':
                ok = ReadNumber(cmd, i, n) && n <= 4;
                if (ok) m.p.resultLevel = n;
                break;
            case 'S':
                ok = ReadNumber(cmd, i, n) && n <= 255;
                if (ok) m.currentRegister = static_cast<std::size_t>(n);
                break;
            case '?': {
                std::string value = std::to_string(m.p.s[m.currentRegister]);
                Information(m, std::string(3 - value.size(), '0') + value);
                break;
            }
            case '=':
                ok = ReadNumber(cmd, i, n);
                if (ok) m.p.s[m.currentRegister] = static_cast<std::uint8_t>(n);
                break;
            case '&': {
                if (i >= cmd.size()) {
                    ok = false;
                    break;
                }
                char second = Upper(cmd[i++]);
                ok = ReadNumber(cmd, i, n);
                if (!ok) break;
                if (second == 'C') {
                    ok = n <= 1;
                    if (ok) m.p.dcdMode = n;
                } else if (second == 'D') {
                    ok = n <= 3;
                    if (ok) m.p.dtrMode = n;
                } else if (second == 'F') {
                    ok = n == 0;
                    if (ok) m.p = FactoryProfile();
                } else {
                    ok = IsAccepted(kAcceptedAmpersand, second, n);
                }
                break;
            }
            default:
                ok = ReadNumber(cmd, i, n) && IsAccepted(kAcceptedPlain, letter, n);
                break;
        }
        if (!ok) return Result(m, result::kError);
    }
    Result(m, result::kOk);
}

// A byte from the computer in command state: echoed, then gathered into a command line.
void CommandByte(Modem& m, std::uint8_t b) {
    if (m.p.echo) Put(m, b);
    char c = static_cast<char>(b);
    switch (m.hunt) {
        case Hunt::kIdle:
            if (c == 'A' || c == 'a') {
                m.hunt = Hunt::kGotA;
                m.aCase = c;
            }
            break;
        case Hunt::kGotA:
            // "AT" and "at" start a command line; "A/" repeats the last one at once.
            if (c == (m.aCase == 'A' ? 'T' : 't')) {
                m.hunt = Hunt::kLine;
                m.command.clear();
                m.overflow = false;
            } else if (c == '/') {
                m.hunt = Hunt::kIdle;
                Execute(m, m.lastCommand);
            } else if (c == 'A' || c == 'a') {
                m.aCase = c;
            } else {
                m.hunt = Hunt::kIdle;
            }
            break;
        case Hunt::kLine:
            if (b == m.p.s[sreg::kCarriageReturn]) {
                m.hunt = Hunt::kIdle;
                if (m.overflow) return Result(m, result::kError);
                m.lastCommand = m.command;
                Execute(m, m.command);
            } else if (b == m.p.s[sreg::kBackspace]) {
                if (!m.command.empty()) m.command.pop_back();  // never the AT itself
            } else if (b > ' ' && b < 0x7F) {
                if (m.command.size() < kCommandCapacity)
                    m.command += c;
                else
                    m.overflow = true;
            }
            break;
    }
}

// A byte from the computer in the online state: sent on, and watched for the escape: three
// escape characters, less than a guard time apart, after a guard time without any byte; the
// guard time after them is checked by Poll. The telephone line takes it (the caller asked).
void OnlineByte(Modem& m, std::uint8_t b) {
    Micros now = clock::Now();
    Micros guard = GuardTime(m);
    Micros gap = now - m.lastByteAt;
    if (m.p.s[sreg::kEscapeChar] <= kLastEscapeChar && b == m.p.s[sreg::kEscapeChar]) {
        if (m.plusCount > 0 && m.plusCount < 3 && (guard == 0 || gap < guard))
            ++m.plusCount;
        else if (gap >= guard)
            m.plusCount = 1;
        else
            m.plusCount = 0;
    } else {
        m.plusCount = 0;
    }
    m.lastByteAt = now;
    if (m.plusCount == 3) scheduler::AddWakeup(now + guard);
    m.telephone.ops->send(m.telephone.self, b);
}

Modem& Of(void* self) {
    return *static_cast<Modem*>(self);
}

std::size_t Receive(void* self, line::RxByte* out, std::size_t room) {
    Modem& m = Of(self);
    Poll(m);
    std::size_t n = 0;
    for (; n < room && !m.toComputer.empty(); ++n) {
        out[n] = m.toComputer.front();
        m.toComputer.pop_front();
    }
    if (m.online && n < room) n += m.telephone.ops->receive(m.telephone.self, out + n, room - n);
    return n;
}

bool CanSend(void* self) {
    Modem& m = Of(self);
    Poll(m);
    return !m.online || m.telephone.ops->canSend(m.telephone.self);
}

// Any byte may end the call (a command, the telephone line found gone).
line::Sent Send(void* self, std::uint8_t byte) {
    Modem& m = Of(self);
    Poll(m);
    if (!m.online) {
        CommandByte(m, byte);
    } else {
        if (!m.telephone.ops->canSend(m.telephone.self)) return line::Sent::kRefused;
        OnlineByte(m, byte);
    }
    return line::Sent::kMoved;
}

void Flush(void* self) {
    Modem& m = Of(self);
    m.telephone.ops->flush(m.telephone.self);
}

std::uint8_t ModemStatus(void* self) {
    Modem& m = Of(self);
    Poll(m);
    std::uint8_t s = line::status::kDsr;
    // In command state the modem itself takes the bytes; online the telephone side decides.
    if (!m.online || (m.telephoneStatus & line::status::kCts)) s |= line::status::kCts;
    if (m.p.dcdMode == 0 || m.connected) s |= line::status::kDcd;
    if (clock::Now() < m.ringOffAt) s |= line::status::kRi;
    return s;
}

void Control(void* self, bool dtr, bool rts) {
    Modem& m = Of(self);
    Poll(m);
    // DTR must stay off for S25 to count: a driver that rewrites the modem control register
    // does not hang up the call.
    if (m.dtr && !dtr) {
        m.dtrOffPending = true;
        m.dtrOffAt = clock::Now();
        scheduler::AddWakeup(m.dtrOffAt + DtrDelay(m));
    } else if (dtr) {
        m.dtrOffPending = false;
    }
    m.dtr = dtr;
    m.rts = rts;
    m.telephone.ops->control(m.telephone.self, m.offHook, rts);
    Poll(m);
}

int WaitFds(void* self, pollfd* fds, int max) {
    Modem& m = Of(self);
    return m.telephone.ops->waitFds(m.telephone.self, fds, max);
}

void Ready(void* self, const pollfd* fds, int n) {
    Modem& m = Of(self);
    m.telephone.ops->ready(m.telephone.self, fds, n);
}

void Destroy(void* self) {
    Modem* m = static_cast<Modem*>(self);
    m->telephone.ops->destroy(m->telephone.self);
    delete m;
}

constexpr line::LineOps kModemOps = {Receive, CanSend, Send,  Flush,  ModemStatus,
                                     Control, WaitFds, Ready, Destroy};

}  // namespace

bool IsSupportedRate(std::int32_t rate) {
    for (const RateResult& r : kRates)
        if (r.rate == rate) return true;
    return false;
}

line::Line MakeModem(line::Line telephone, const ModemModelSettings& settings) {
    if (!telephone || !IsSupportedRate(settings.connectRate)) return {};
    auto* m = new Modem;
    m->telephone = telephone;
    m->rate = settings.connectRate;
    m->telephoneStatus = telephone.ops->modemStatus(telephone.self);
    if (settings.startOnline) {
        m->connected = true;
        m->online = true;
        m->offHook = true;
        m->lastByteAt = clock::Now();
    }
    return {&kModemOps, m};
}

}  // namespace pc::modem
