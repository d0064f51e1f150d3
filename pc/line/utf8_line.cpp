// A caller whose terminal shows UTF-8 rather than code page 437 (telnet or ssh in a modern
// terminal emulator). What the UART sends reaches the line in front of it changed in two ways
// only: the PC's glyphs (bytes 80h-FFh, DEL and the pictures of the control codes ANSI.SYS
// does not act on) become their UTF-8 forms, and ESC[2J, which on ANSI.SYS clears the screen
// and homes the cursor, is followed by ESC[H, because ED (ECMA-48 8.3.39) leaves the cursor
// where it was. Everything else (the other sequences, CR, LF, BS, TAB, BEL, FF) passes as it
// is, and what the caller sends is not touched. The line in front escapes what it is given,
// so a telnet line still doubles IAC (which UTF-8 never contains).
#include <array>
#include <cstdint>

#include "pc/line/endpoints.h"
#include "pc/video/cp437.h"

namespace pc::line {
namespace {

constexpr std::uint8_t kEsc = 0x1B;

// The controls that ANSI.SYS and a BBS terminal act on, and so does an xterm: they go as
// they are. Every other code below 20h shows its picture on a PC.
constexpr std::uint32_t kControls = (1u << 0x00) | (1u << '\a') | (1u << '\b') | (1u << '\t') |
                                    (1u << '\n') | (1u << '\f') | (1u << '\r') | (1u << kEsc);

bool IsControl(std::uint8_t byte) {
    return byte < 0x20 && ((kControls >> byte) & 1u) != 0;
}

// The longest a byte becomes: J ending ESC[2J, then ESC [ H.
constexpr std::size_t kMostBytesPerByte = 4;

struct Utf8Line {
    Line inner;
    // What a byte became and the line in front has not taken yet: it takes it before the next
    // byte is accepted.
    std::array<std::uint8_t, kMostBytesPerByte> pending{};
    std::uint8_t pendingHead = 0;
    std::uint8_t pendingCount = 0;
    std::uint8_t clearMatched = 0;  // how much of ESC [ 2 J came last
};

void Queue(Utf8Line& u, std::string_view bytes) {
    for (char c : bytes) u.pending[u.pendingCount++] = static_cast<std::uint8_t>(c);
}

void Translate(Utf8Line& u, std::uint8_t byte) {
    u.pendingHead = 0;
    u.pendingCount = 0;
    if (IsControl(byte))
        u.pending[u.pendingCount++] = byte;
    else
        Queue(u, video::Cp437ToUtf8(byte));

    static constexpr std::uint8_t kClear[] = {kEsc, '[', '2', 'J'};
    if (byte == kClear[u.clearMatched])
        ++u.clearMatched;
    else
        u.clearMatched = byte == kEsc ? 1 : 0;
    if (u.clearMatched == sizeof kClear) {
        Queue(u, "\x1b[H");
        u.clearMatched = 0;
    }
}

// Hands the line in front what it takes of the pending bytes. True when it moved bytes.
bool Push(Utf8Line& u) {
    bool moved = false;
    while (u.pendingCount != 0) {
        const Sent sent = u.inner.ops->send(u.inner.self, u.pending[u.pendingHead]);
        if (sent == Sent::kRefused) break;
        moved |= sent == Sent::kMoved;
        ++u.pendingHead;
        --u.pendingCount;
    }
    return moved;
}

Utf8Line& Of(void* self) {
    return *static_cast<Utf8Line*>(self);
}

std::size_t Receive(void* self, RxByte* out, std::size_t room) {
    Utf8Line& u = Of(self);
    return u.inner.ops->receive(u.inner.self, out, room);
}

bool CanSend(void* self) {
    Utf8Line& u = Of(self);
    Push(u);
    return u.pendingCount == 0 && u.inner.ops->canSend(u.inner.self);
}

// A byte is taken whole or not at all: while the line in front holds part of the last one
// back, the next is refused (the UART keeps it and drops CTS).
Sent Send(void* self, std::uint8_t byte) {
    Utf8Line& u = Of(self);
    bool moved = Push(u);
    if (u.pendingCount != 0) return Sent::kRefused;
    Translate(u, byte);
    moved |= Push(u);
    // Part of it still waiting: the UART is to sample CTS anew.
    return moved || u.pendingCount != 0 ? Sent::kMoved : Sent::kTaken;
}

void Flush(void* self) {
    Utf8Line& u = Of(self);
    Push(u);
    u.inner.ops->flush(u.inner.self);
    Push(u);
}

std::uint8_t ModemStatus(void* self) {
    Utf8Line& u = Of(self);
    std::uint8_t bits = u.inner.ops->modemStatus(u.inner.self);
    if (u.pendingCount != 0) bits &= static_cast<std::uint8_t>(~status::kCts);
    return bits;
}

void Control(void* self, bool dtr, bool rts) {
    Utf8Line& u = Of(self);
    u.inner.ops->control(u.inner.self, dtr, rts);
}

int WaitFds(void* self, pollfd* fds, int max) {
    Utf8Line& u = Of(self);
    return u.inner.ops->waitFds(u.inner.self, fds, max);
}

void Ready(void* self, const pollfd* fds, int n) {
    Utf8Line& u = Of(self);
    u.inner.ops->ready(u.inner.self, fds, n);
    Push(u);
}

void Destroy(void* self) {
    Utf8Line* u = &Of(self);
    Push(*u);
    u->inner.ops->destroy(u->inner.self);
    delete u;
}

const LineOps kUtf8Ops = {Receive, CanSend, Send,  Flush,  ModemStatus,
                          Control, WaitFds, Ready, Destroy};

}  // namespace

Line SendAsUtf8(Line inner) {
    if (!inner) return inner;
    auto* u = new Utf8Line;
    u->inner = inner;
    return Line{&kUtf8Ops, u};
}

}  // namespace pc::line
