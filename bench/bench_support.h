// What the in-process benchmarks share: a loopback TCP connection, a caller on its far end
// (a thread that reads everything, or sends text for ever), the emulated machine with COM1 on
// the near end opened through the comm stack as the kit opens the caller's port, and the
// reference program started on a descriptor.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/caller_port.h"
#include "comm/port.h"
#include "comm/uart_driver.h"
#include "pc/clock/clock.h"
#include "pc/fossil/fossil.h"
#include "pc/line/line.h"
#include "pc/machine/machine.h"
#include "pc/scheduler/scheduler.h"
#include "pc/uart/uart.h"
#include "tests/support/sockets.h"

extern char** environ;

namespace bench {

inline constexpr std::size_t kMebibyte = 1 << 20;
// What the door's line sends first: WILL ECHO, WILL SGA, DO SGA, WILL BINARY, DO BINARY.
inline constexpr std::size_t kNegotiationBytes = 15;
// A caller that answers DO BINARY, as BBS clients do.
inline constexpr char kWillBinary[] = "\xff\xfb\x00";

[[noreturn]] inline void Fail(const char* what) {
    std::perror(what);
    std::exit(1);
}

// Printable text with line ends, as screens and typed input are: no IAC, no CR NUL.
inline std::vector<std::uint8_t> Pattern(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    std::uint32_t x = 12345;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        const std::size_t column = i % 80;
        bytes[i] = column == 78   ? '\r'
                   : column == 79 ? '\n'
                                  : static_cast<std::uint8_t>(32 + (x >> 16) % 95);
    }
    return bytes;
}

// Two ends of one loopback TCP connection.
struct Connection {
    int near = -1;  // the machine's, or the reference's
    int far = -1;   // the caller's
};

inline Connection Loopback() {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = testsupport::LoopbackAddress(0);
    socklen_t len = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        Fail("listen");
    Connection c;
    c.far = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(c.far, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Fail("connect");
    c.near = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c.near < 0) Fail("accept");
    ::close(listener);
    int on = 1;
    ::setsockopt(c.far, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return c;
}

inline bool WriteAll(int fd, const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
        ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

// The caller's side as a thread: reads and counts everything, or sends text for ever.
class Caller {
  public:
    static void Reads(Caller& c) {
        std::vector<std::uint8_t> buf(256 * 1024);
        for (;;) {
            ssize_t n = ::recv(c.fd_, buf.data(), buf.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            c.received_.fetch_add(static_cast<std::size_t>(n), std::memory_order_release);
        }
    }
    static void Sends(Caller& c) {
        const std::vector<std::uint8_t> bytes = Pattern(kMebibyte);
        if (!WriteAll(c.fd_, kWillBinary, sizeof kWillBinary - 1)) return;
        while (!c.stop_.load(std::memory_order_relaxed))
            if (!WriteAll(c.fd_, bytes.data(), bytes.size())) return;
    }

    Caller(int fd, void (*role)(Caller&)) : fd_(fd), thread_(role, std::ref(*this)) {}
    ~Caller() {
        stop_.store(true);
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    Caller(const Caller&) = delete;
    Caller& operator=(const Caller&) = delete;
    std::size_t Received() const { return received_.load(std::memory_order_acquire); }

  private:
    int fd_;
    std::atomic<std::size_t> received_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The machine as the door runs it: COM1 a 16550A on the socket's near end, or the FOSSIL
// driver serving COM1 on it, opened through the comm stack as the kit opens the caller's port.
class Machine {
  public:
    enum class Path { kUart, kFossil };
    explicit Machine(int fd, Path path = Path::kUart) {
        pc::machine::Settings s;
        s.console = false;
        s.copyStandardOutput = false;
        if (path == Path::kFossil) s.fossil.ports = 1;
        pc::machine::PowerOn(s);
        std::string error;
        pc::line::Line line = pc::line::OpenLine("fd:" + std::to_string(fd), error);
        if (line && path == Path::kFossil) {
            pc::fossil::Attach(0, line);
        } else if (!line || !pc::uart::Install(kCom1, kCom1Irq, pc::uart::Type::k16550A, line)) {
            std::fprintf(stderr, "COM1: %s\n", error.c_str());
            std::exit(1);
        }
        port = path == Path::kFossil ? OpenCallersPortOverFossil() : OpenCallersPort();
        if (port == nullptr) {
            std::fprintf(stderr, "OpenPort: %u\n", comm::AsyncStatus);
            std::exit(1);
        }
    }
    ~Machine() {
        comm::Ops.ClosePort(port);
        pc::machine::PowerOff();  // closes the line's socket
    }
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Idles until `done` holds, waking at least every 100 microseconds to look.
    static void IdleUntil(const std::function<bool()>& done) {
        while (!done()) {
            pc::scheduler::AddWakeup(pc::clock::Now() + 100);
            pc::scheduler::Idle();
        }
    }

    comm::PortRecord* port = nullptr;
};

// The reference program, started on the near end of the connection (which it takes over).
inline pid_t StartReference(const char* mode, int fd) {
    const std::string fdText = std::to_string(fd);
    const char* argv[] = {REFERENCE_ECHO, mode, fdText.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The descriptor was opened close-on-exec; dup2 onto itself hands the child a plain copy.
    posix_spawn_file_actions_adddup2(&actions, fd, fd);
    pid_t pid = -1;
    if (posix_spawn(&pid, REFERENCE_ECHO, &actions, nullptr, const_cast<char**>(argv), environ) !=
        0)
        Fail("posix_spawn " REFERENCE_ECHO);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fd);
    return pid;
}

inline void StopReference(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

}  // namespace bench
