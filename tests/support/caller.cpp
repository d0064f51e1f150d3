#include "tests/support/caller.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "tests/support/sockets.h"

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

int FreeTcpPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = LoopbackAddress(0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

int ListenOnLoopback(int& port) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = LoopbackAddress(0);
    socklen_t len = sizeof a;
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 1);
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return listener;
}

Caller::Caller(int port, std::chrono::milliseconds patience, int receiveBuffer) {
    const auto deadline = Clock::now() + patience;
    while (Clock::now() < deadline) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0)
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in a = LoopbackAddress(port);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return;
        close(fd_);
        fd_ = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

Caller::~Caller() {
    Close();
}

bool Caller::ReadSome(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[65536];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) {
        closedByDoor_ = true;
        return false;
    }
    received_.append(buf, static_cast<std::size_t>(n));
    return true;
}

bool Caller::ReadUntil(const std::string& text, std::chrono::milliseconds timeout, int times) {
    const auto deadline = Clock::now() + timeout;
    auto found = [&] {
        int count = 0;
        for (std::size_t at = received_.find(text); at != std::string::npos && count < times;
             at = received_.find(text, at + text.size()))
            ++count;
        return count >= times;
    };
    while (!found()) {
        if (closedByDoor_ || fd_ < 0 || Clock::now() >= deadline) return false;
        ReadSome(20);
    }
    return true;
}

bool Caller::ReadUntilClosed(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!closedByDoor_ && fd_ >= 0 && Clock::now() < deadline) ReadSome(20);
    return closedByDoor_;
}

void Caller::Send(const std::string& bytes) {
    std::size_t done = 0;
    while (fd_ >= 0 && done < bytes.size()) {
        ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;  // the door hung up
        done += static_cast<std::size_t>(n);
    }
}

void Caller::Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

}  // namespace testsupport
