// Small wrappers of Linux calls that several units of the machine make alike.
#pragma once

#include <time.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace pc::posix {

// A non-blocking call that moved nothing now but may later.
inline bool WouldBlock(int err) {
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

// Writes all of it, riding out EINTR, partial writes and a non-blocking descriptor (it waits
// for room then). False when the descriptor fails. Async-signal-safe: write(2) and poll(2) only.
bool WriteAll(int fd, std::string_view bytes);

// The monotonic clock in nanoseconds.
inline long long MonotonicNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The same, coarse (a few milliseconds) and a fraction of the cost: enough for a frame pace.
inline long long CoarseMonotonicNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<long long>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace pc::posix
