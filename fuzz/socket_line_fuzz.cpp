// The telnet line over a socket pair, the fuzzer playing the caller. The input is a program
// of steps: data, telnet commands, negotiations and subnegotiations written by the caller in
// pieces of any size, the UART taking what arrived or sending bytes back, RTS and DTR changes.
// Because the caller's stream is built from well-formed steps, what the UART must receive is
// known: exactly the caller's data, in order, and never a byte of a command, a negotiation or
// a subnegotiation (only a prefix of it once the connection is gone). What the caller reads
// back must be the UART's bytes with IAC doubled, and otherwise only negotiations, no more of
// them than the caller sent plus the line's own opening five.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "pc/line/line.h"

namespace {

using fuzz::Reader;
using pc::line::Line;
using pc::line::RxByte;
using pc::line::Sent;

constexpr std::uint8_t kIac = 255, kSb = 250, kSe = 240, kNop = 241, kWill = 251;
constexpr std::uint8_t kCr = '\r';
// The line's opening offer: WILL ECHO, WILL SGA, DO SGA, WILL BINARY, DO BINARY.
constexpr int kOpeningNegotiations = 5;
// libtelnet holds at most 16 KiB of one subnegotiation; the line drops a caller who sends a
// longer one, so subnegotiations run somewhat past that.
constexpr std::size_t kLongestSubnegotiation = 20 * 1024;

// The caller's side of the pair and what each side should see.
struct Call {
    Line line;
    int caller = -1;
    bool rts = true;
    std::string wire;      // the caller's bytes not yet written to the socket
    std::string expected;  // the caller's data, as the UART must receive it
    bool lastDataCr = false;
    std::string received;  // what the UART took
    std::string sent;      // what the UART handed the line
    std::string answer;    // what the caller read back, telnet included
    int callerNegotiations = 0;
};

// Data as the caller sends it: IAC doubled. A NUL or LF right after a CR is left out, since
// NVT gives CR NUL and CR LF meanings of their own (RFC 854) that are not what this checks.
void AddData(Call& c, std::string_view bytes) {
    for (char ch : bytes) {
        const auto b = static_cast<std::uint8_t>(ch);
        if (c.lastDataCr && (b == 0 || b == '\n')) continue;
        c.lastDataCr = b == kCr;
        c.expected += ch;
        c.wire += ch;
        if (b == kIac) c.wire += ch;
    }
}

void AddSubnegotiationBody(Call& c, Reader& r) {
    c.wire += static_cast<char>(kIac);
    c.wire += static_cast<char>(kSb);
    c.wire += static_cast<char>(r.Byte());
    const std::size_t low = r.Byte();
    const std::size_t length = (low | r.Byte() << 8) % (kLongestSubnegotiation + 1);
    const std::string_view pattern = r.Bytes(r.Byte());
    for (std::size_t i = 0; i < length; ++i) {
        const char ch = pattern.empty() ? 'x' : pattern[i % pattern.size()];
        c.wire += ch;
        if (static_cast<std::uint8_t>(ch) == kIac) c.wire += ch;
    }
}

// A command byte after IAC that is neither a negotiation, a subnegotiation nor an escape.
char PlainCommand(std::uint8_t b) {
    return static_cast<char>(b >= kSb ? kNop : b);
}

void Pump(Call& c) {
    pollfd fds[4];
    const int n = c.line.ops->waitFds(c.line.self, fds, 4);
    if (n == 0) return;
    ::poll(fds, static_cast<nfds_t>(n), 0);
    c.line.ops->ready(c.line.self, fds, n);
}

void Take(Call& c, std::size_t room) {
    std::vector<RxByte> bytes(room);
    const std::size_t n = c.line.ops->receive(c.line.self, bytes.data(), room);
    for (std::size_t i = 0; i < n; ++i) c.received += static_cast<char>(bytes[i].value);
}

// The caller reads all that has come back.
void ReadBack(Call& c) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(c.caller, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) return;
        c.answer.append(buffer, static_cast<std::size_t>(n));
    }
}

// Writes up to `count` of the caller's pending bytes, as far as the socket takes them.
void Write(Call& c, std::size_t count) {
    count = std::min(count, c.wire.size());
    while (count > 0) {
        const ssize_t n = ::send(c.caller, c.wire.data(), count, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) return;
        c.wire.erase(0, static_cast<std::size_t>(n));
        count -= static_cast<std::size_t>(n);
        Pump(c);
    }
}

bool Connected(Call& c) {
    return (c.line.ops->modemStatus(c.line.self) & pc::line::status::kDcd) != 0;
}

void UartSends(Call& c, std::string_view bytes) {
    for (char ch : bytes) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (c.line.ops->send(c.line.self, static_cast<std::uint8_t>(ch)) != Sent::kRefused) {
                if (Connected(c)) c.sent += ch;
                break;
            }
            c.line.ops->flush(c.line.self);
            ReadBack(c);
            Pump(c);
        }
    }
}

// The line's side of the caller's reading: IAC IAC is a data byte, a negotiation is allowed,
// anything else after IAC is not.
void CheckAnswer(const Call& c, bool whole) {
    std::string data;
    int negotiations = 0;
    for (std::size_t i = 0; i < c.answer.size(); ++i) {
        const auto b = static_cast<std::uint8_t>(c.answer[i]);
        if (b != kIac) {
            data += c.answer[i];
            continue;
        }
        fuzz::Check(i + 1 < c.answer.size(), "the line sent a lone IAC");
        const auto command = static_cast<std::uint8_t>(c.answer[++i]);
        if (command == kIac) {
            data += c.answer[i];
        } else {
            fuzz::Check(command >= kWill && i + 1 < c.answer.size(),
                        "the line sent a telnet command other than a negotiation");
            ++i;
            ++negotiations;
        }
    }
    fuzz::Check(negotiations <= kOpeningNegotiations + c.callerNegotiations,
                "the line negotiated more than it was asked");
    fuzz::Check(c.sent.starts_with(data), "the caller got other bytes than the UART sent");
    if (whole) fuzz::Check(data == c.sent, "bytes the UART sent did not reach the caller");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) fuzz::Fail("socketpair");
    Call c;
    c.caller = pair[1];
    std::string error;
    c.line = pc::line::OpenLine("fd:" + std::to_string(pair[0]), error);
    fuzz::Check(static_cast<bool>(c.line), "the line did not open: " + error);
    c.line.ops->control(c.line.self, true, true);  // as the UART does when installed

    Reader r{data, size};
    bool hungUp = false;
    while (!r.Done()) {
        switch (r.Byte() % 10) {
            case 0:
                AddData(c, r.Bytes(r.Byte()));
                break;
            case 1:
                c.wire += static_cast<char>(kIac);
                c.wire += PlainCommand(r.Byte());
                break;
            case 2:
                c.wire += static_cast<char>(kIac);
                c.wire += static_cast<char>(kWill + r.Byte() % 4);
                c.wire += static_cast<char>(r.Byte());
                ++c.callerNegotiations;
                break;
            case 3:
                AddSubnegotiationBody(c, r);
                c.wire += static_cast<char>(kIac);
                c.wire += static_cast<char>(kSe);
                break;
            case 4:  // a subnegotiation broken off by another command
                AddSubnegotiationBody(c, r);
                c.wire += static_cast<char>(kIac);
                c.wire += PlainCommand(r.Byte());
                break;
            case 5:
                c.rts = !c.rts;
                c.line.ops->control(c.line.self, true, c.rts);
                break;
            case 6:
                UartSends(c, r.Bytes(r.Byte()));
                break;
            case 7: {
                const std::uint8_t n = r.Byte();
                Write(c, n == 0 ? c.wire.size() : n);
                break;
            }
            case 8:
                Take(c, r.Byte() + 1u);
                break;
            case 9:
                if (r.Byte() == 0x55) {  // rarely: the UART drops DTR and the line hangs up
                    c.line.ops->control(c.line.self, false, c.rts);
                    c.line.ops->flush(c.line.self);
                    hungUp = true;
                } else {
                    c.line.ops->flush(c.line.self);
                }
                break;
        }
        ReadBack(c);
    }

    // The rest of the caller's bytes, all of them taken in by the UART.
    c.line.ops->control(c.line.self, !hungUp, true);
    const auto unread = [&] {
        char b = 0;
        return Connected(c) && ::recv(pair[0], &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    };
    for (int round = 0; round < 10000 && (round < 2 || !c.wire.empty() || unread()); ++round) {
        Write(c, c.wire.size());
        Pump(c);
        Take(c, 1 << 16);
        c.line.ops->flush(c.line.self);
        ReadBack(c);
        if (!Connected(c)) break;
    }
    const bool up = Connected(c);
    fuzz::Check(!up || c.wire.empty(), "the line stopped taking the caller's bytes");
    fuzz::Check(c.expected.starts_with(c.received),
                "the UART received bytes that are not the caller's data");
    if (up) fuzz::Check(c.received == c.expected, "the caller's data did not all reach the UART");
    CheckAnswer(c, up);

    c.line.ops->destroy(c.line.self);
    ::close(c.caller);
    return 0;
}
