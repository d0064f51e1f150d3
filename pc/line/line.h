// The line side of a COM port: what sits behind a UART's serial pins. One table of
// operations between the UART model and every kind of endpoint (a listening socket, an
// inherited socket, standard input and output, a real serial device, an in-process pair for
// tests, or a modem in front of one of these).
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pc::line {

// Line errors a received byte can arrive with, as line status register bits.
namespace rxerror {
inline constexpr std::uint8_t kParity = 0x04;
inline constexpr std::uint8_t kFraming = 0x08;
inline constexpr std::uint8_t kBreak = 0x10;
}  // namespace rxerror

struct RxByte {
    std::uint8_t value = 0;
    std::uint8_t errors = 0;
};

// Modem status inputs as the modem status register shows them.
namespace status {
inline constexpr std::uint8_t kCts = 0x10;
inline constexpr std::uint8_t kDsr = 0x20;
inline constexpr std::uint8_t kRi = 0x40;
inline constexpr std::uint8_t kDcd = 0x80;
}  // namespace status

// What a line did with a byte the UART sent.
enum class Sent : std::uint8_t {
    kTaken,    // queued for the far side (or lost, when the far side is gone)
    kMoved,    // taken, and the line moved bytes to or from its far side, which may have
               // changed its modem status (a caller found gone): the UART samples it anew
    kRefused,  // the far side takes nothing more now: the UART keeps the byte in its
               // holding register and drops CTS
};

struct LineOps {
    // Received bytes that are here now, at most `room`; never waits.
    std::size_t (*receive)(void* self, RxByte* out, std::size_t room);
    // Whether the far side takes another byte now (what CTS shows).
    bool (*canSend)(void* self);
    // Takes the byte if the far side takes another byte now.
    Sent (*send)(void* self, std::uint8_t byte);
    // Hands buffered output to the far side (the transmitter ran dry, or the machine waits).
    void (*flush)(void* self);
    // CTS, DSR, RI and DCD as the far side drives them (bits of `status`).
    std::uint8_t (*modemStatus)(void* self);
    // The UART's modem control outputs. DTR low hangs up, as a modem does after its DTR
    // detect time: at the next flush, after what was sent before, unless DTR is back by
    // then. RTS low: take no more bytes from the far side, so that a fast sender is held
    // back in the connection.
    void (*control)(void* self, bool dtr, bool rts);
    // The descriptors the machine's idle should wait on, at most `max`; returns how many.
    int (*waitFds)(void* self, pollfd* fds, int max);
    // Some of them became ready (the same entries, with revents filled in).
    void (*ready)(void* self, const pollfd* fds, int n);
    void (*destroy)(void* self);
};

// What a line may offer the UART beside its operations, so that a run of bytes costs no call
// each, and so that the UART asks for the line's modem status only when it may have changed.
struct Shortcuts {
    // Room for bytes the UART sends: a byte stored at `next` (`next` moved on and `room`
    // counted down) is taken as send() would have taken it, with Sent::kTaken. The line counts
    // it in at its next operation and then offers room anew. With `room` 0 the UART calls send().
    std::uint8_t* next = nullptr;
    std::size_t room = 0;
    // Moves whenever what modemStatus() and canSend() answer may have changed (the far side
    // gone, DTR dropped, the queue full or no longer full); while it stands still, they would
    // answer as they last did. Bytes taken through `next` never change them.
    std::uint32_t statusChanges = 0;
};

struct Line {
    const LineOps* ops = nullptr;
    void* self = nullptr;
    Shortcuts* shortcuts = nullptr;  // none: every byte is a send(), every look a call
    explicit operator bool() const { return ops != nullptr; }
};

// A line from a COM port's setting: "listen:HOST:PORT" (accepts one caller first),
// "fd:N" (an inherited connected socket), "stdio", "tty:DEVICE". Sockets speak telnet.
// Options follow after commas: ",utf8" sends the PC's characters as UTF-8 (a caller on a
// modern terminal rather than a BBS client). An empty Line and a message when the setting is
// malformed or cannot be opened.
Line OpenLine(std::string_view setting, std::string& error);
// The endpoint part of a setting, without its options ("stdio" of "stdio,utf8").
std::string_view LineForm(std::string_view setting);

}  // namespace pc::line
