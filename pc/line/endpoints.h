// What the line endpoints share: their buffers and the constructors OpenLine chooses from.
// Each constructor leaves `reason` saying why it failed; OpenLine adds the setting.
#pragma once

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "pc/line/line.h"
#include "pc/posix/posix.h"

namespace pc::line {

inline constexpr std::size_t kStagingBytes = 64 * 1024;  // received, not yet taken by the UART
inline constexpr std::size_t kSendBytes = 64 * 1024;     // sent by the UART, not yet written
// A descriptor is read only when at least this much staging room is free, so that a UART
// taking a few bytes at a time does not turn into one read per few bytes.
inline constexpr std::size_t kMinReadBytes = 4 * 1024;
// Destroying a line gives its queued output this long to leave (a door's goodbye is often the
// last thing it writes).
inline constexpr long long kDrainOnCloseNs = 1'000'000'000;

using posix::WouldBlock;

using posix::MonotonicNs;

// Bytes on their way between a descriptor and the UART: appended at the back, taken from the
// front, always contiguous so that one read or write moves all of them. Storage is twice the
// nominal capacity, so the queue moves its contents to the front at most once per capacity's
// worth of bytes appended. Past the capacity (telnet answers) the storage doubles, so that the
// bytes copied stay in proportion to the bytes appended. The storage is not cleared: only
// queued bytes are ever read, and a line's queues then cost no memory until they are used.
struct ByteQueue {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t allocated = 0;
    std::size_t head = 0;  // [head, tail) is queued
    std::size_t tail = 0;
    std::size_t capacity = 0;

    explicit ByteQueue(std::size_t nominal)
        : bytes(new std::uint8_t[2 * nominal]), allocated(2 * nominal), capacity(nominal) {}

    std::size_t Size() const { return tail - head; }
    bool Empty() const { return head == tail; }
    std::size_t Room() const { return Size() < capacity ? capacity - Size() : 0; }
    const std::uint8_t* Front() const { return bytes.get() + head; }
    void Drop(std::size_t n) {
        head += n;
        if (head == tail) head = tail = 0;
    }
    void Clear() { head = tail = 0; }
    // Contiguous space for `n` more bytes at the back; Grow(k) then keeps k of them. The
    // capacity is a watermark, not a wall: a telnet answer may still be queued past it.
    std::uint8_t* Back(std::size_t n) {
        if (allocated - tail >= n) return bytes.get() + tail;
        const std::size_t size = Size();
        if (head >= size && allocated - size >= n) {
            // What moves is no more than what was taken since the last move.
            std::memmove(bytes.get(), bytes.get() + head, size);
        } else {
            const std::size_t larger = std::max(2 * allocated, size + n);
            std::unique_ptr<std::uint8_t[]> storage(new std::uint8_t[larger]);
            std::memcpy(storage.get(), bytes.get() + head, size);
            bytes = std::move(storage);
            allocated = larger;
        }
        head = 0;
        tail = size;
        return bytes.get() + tail;
    }
    void Grow(std::size_t n) { tail += n; }
    void Append(const void* data, std::size_t n) {
        if (n == 0) return;
        std::memcpy(Back(n), data, n);
        tail += n;
    }
};

// Hands the UART what `input` holds, at most `room` bytes, none while RTS holds the far side.
inline std::size_t TakeStaged(ByteQueue& input, bool rts, RxByte* out, std::size_t room) {
    if (!rts) return 0;
    const std::size_t n = std::min(room, input.Size());
    const std::uint8_t* bytes = input.Front();
    for (std::size_t i = 0; i < n; ++i) out[i] = RxByte{bytes[i], 0};
    input.Drop(n);
    return n;
}

// DTR as a modem follows it after its DTR detect time: a drop ends the call at the line's
// next flush, after what the program sent before it, unless DTR is back by then.
struct DtrDrop {
    bool due = false;
    void Follow(bool was, bool now) {
        if (was && !now) due = true;
        if (now) due = false;
    }
    // Whether a drop is due at this flush; it is then the line's to carry out.
    bool Take() { return std::exchange(due, false); }
};

// A byte the UART sends into a line's output queue. A line whose far side is gone takes it
// and loses it; a full queue refuses it; the byte that fills the queue makes the line move
// bytes (`move`: write, then read what came meanwhile).
template <typename Move>
Sent QueueSent(ByteQueue& output, bool open, std::uint8_t byte, Move move) {
    if (!open) return Sent::kTaken;
    if (output.Room() == 0) return Sent::kRefused;
    output.Append(&byte, 1);
    if (output.Room() != 0) return Sent::kTaken;
    move();
    return Sent::kMoved;
}

// Calls `writeOut` until `output` is empty, waiting for `fd` to take more, for at most
// kDrainOnCloseNs.
template <typename WriteOut>
void DrainBeforeClose(int fd, const ByteQueue& output, WriteOut writeOut) {
    const long long deadline = MonotonicNs() + kDrainOnCloseNs;
    writeOut();
    for (long long left; !output.Empty() && (left = deadline - MonotonicNs()) > 0;) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(left / 1'000'000) + 1) < 0 && errno != EINTR) return;
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return;
        writeOut();
    }
}

// Listens on HOST:PORT, accepts one caller and closes the listening socket. Blocks; a
// terminating signal (accept gives EINTR) ends the wait with "interrupted".
Line AcceptCaller(const std::string& host, const std::string& port, std::string& reason);
// A connected stream socket the line takes over (telnet). Leaves `fd` open on failure.
Line AdoptSocket(int fd, std::string& reason);
// The caller on standard input and output, raw bytes.
Line OpenStdio(std::string& reason);
// A serial device through termios, with its modem lines.
Line OpenTty(const std::string& device, std::string& reason);
// `inner` for a caller whose terminal shows UTF-8: the PC's glyphs go out as UTF-8, and
// ESC[2J homes the cursor as on ANSI.SYS. Takes `inner` over.
Line SendAsUtf8(Line inner);

}  // namespace pc::line
