// Small wrappers of Linux calls that several units of the machine make alike.
#pragma once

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

}  // namespace pc::posix
