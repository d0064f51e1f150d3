// A caller on a loopback TCP connection, as a telnet client would be.
#pragma once

#include <chrono>
#include <string>

namespace testsupport {

// A TCP port on 127.0.0.1 that nothing listens on right now.
int FreeTcpPort();
// A socket listening on 127.0.0.1 at a port of the system's choice (close-on-exec), and that
// port: for a door that is handed the connection it accepts.
int ListenOnLoopback(int& port);

class Caller {
  public:
    // Connects to 127.0.0.1:port, retrying while the door is still starting.
    // A receive buffer of `receiveBuffer` bytes (0: the system's) makes a caller who stops
    // reading fill the connection soon.
    explicit Caller(int port, std::chrono::milliseconds patience = std::chrono::seconds(10),
                    int receiveBuffer = 0);
    ~Caller();
    Caller(const Caller&) = delete;
    Caller& operator=(const Caller&) = delete;

    bool Connected() const { return fd_ >= 0; }
    // Reads until what arrived contains `text` (`times` times), the door hangs up, or the time
    // is up.
    bool ReadUntil(const std::string& text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10), int times = 1);
    // Reads until the door hangs up; true when it did within the time.
    bool ReadUntilClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void Send(const std::string& bytes);
    void Close();
    const std::string& Received() const { return received_; }
    bool ClosedByDoor() const { return closedByDoor_; }
    int Fd() const { return fd_; }

  private:
    bool ReadSome(int timeoutMs);
    int fd_ = -1;
    std::string received_;
    bool closedByDoor_ = false;
};

}  // namespace testsupport
