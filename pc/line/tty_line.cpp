// A real serial device through termios. The device runs raw at the speed it already has;
// CLOCAL is off so that the kernel follows DCD (a lost carrier hangs the device up, which
// poll reports), and CRTSCTS is off because the emulated UART's driver does its own flow
// control on the modem lines, which map to the real ones (TIOCMGET, TIOCMBIS, TIOCMBIC).
// Line errors come through PARMRK marking (termios(3)): 0377 0 c for a byte with a framing
// or parity error, 0377 0 0 for a break, and 0377 0377 for a real 0377.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pc/line/endpoints.h"

namespace pc::line {
namespace {

// The modem lines are read at most this often: modemStatus is asked on every UART poll.
constexpr long long kStatusIntervalNs = 2'000'000;
constexpr std::uint8_t kMark = 0xFF;

struct TtyLine {
    int fd = -1;
    termios savedModes{};
    bool modemLines = false;         // TIOCMGET works (a pty has none: always connected)
    bool connected = true;           // false once the device hung up or failed
    ByteQueue input{kStagingBytes};  // as read, PARMRK marks included
    ByteQueue output{kSendBytes};
    std::uint8_t status = 0;  // modem status bits as last read
    long long statusReadNs = 0;
    bool dtr = false;  // as the UART drives it; the real DTR is only lowered after a raise
    DtrDrop dtrDrop;   // the real DTR falls at a flush
    bool rts = true;   // the real RTS as last set
};

void HangUp(TtyLine& s) {
    s.connected = false;
    s.output.Clear();
}

bool ReadAllowed(const TtyLine& s) {
    return s.connected && s.input.Room() >= kMinReadBytes;
}

// Reads regardless of RTS: the real RTS holds the far side back, and what it still sends must
// not overflow the kernel's small buffer.
bool ReadIn(TtyLine& s) {
    if (!ReadAllowed(s)) return false;
    std::size_t want = std::min(s.input.Room(), kStagingBytes);
    ssize_t n = ::read(s.fd, s.input.Back(want), want);
    if (n > 0) {
        s.input.Grow(static_cast<std::size_t>(n));
        return true;
    }
    if (n == 0 || !WouldBlock(errno)) HangUp(s);  // hung up (0), or EIO from a closed pty
    return false;
}

void WriteOut(TtyLine& s) {
    if (!s.connected || s.output.Empty()) return;
    ssize_t n = ::write(s.fd, s.output.Front(), s.output.Size());
    if (n > 0)
        s.output.Drop(static_cast<std::size_t>(n));
    else if (n < 0 && !WouldBlock(errno))
        HangUp(s);
}

std::size_t Receive(void* self, RxByte* out, std::size_t room) {
    auto& s = *static_cast<TtyLine*>(self);
    const std::uint8_t* in = s.input.Front();
    const std::size_t size = s.input.Size();
    std::size_t used = 0;
    std::size_t n = 0;
    while (n < room && used < size) {
        if (in[used] != kMark) {
            out[n++] = RxByte{in[used++], 0};
            continue;
        }
        // A mark is taken whole or not at all; the rest of it has not been read yet.
        if (used + 1 >= size) break;
        if (in[used + 1] == kMark) {
            out[n++] = RxByte{kMark, 0};
            used += 2;
            continue;
        }
        if (used + 2 >= size) break;
        const std::uint8_t value = in[used + 2];
        // PARMRK does not tell a parity error from a framing error; raw mode has no parity.
        out[n++] = value == 0 ? RxByte{0, rxerror::kBreak} : RxByte{value, rxerror::kFraming};
        used += 3;
    }
    s.input.Drop(used);
    return n;
}

bool CanSend(void* self) {
    auto& s = *static_cast<TtyLine*>(self);
    return !s.connected || s.output.Room() > 0;
}

Sent Send(void* self, std::uint8_t byte) {
    auto& s = *static_cast<TtyLine*>(self);
    return QueueSent(s.output, s.connected, byte, [&] {
        WriteOut(s);
        ReadIn(s);
    });
}

void Flush(void* self) {
    auto& s = *static_cast<TtyLine*>(self);
    if (!s.output.Empty()) {
        WriteOut(s);
        ReadIn(s);
    }
    if (s.dtrDrop.Take()) {
        int dtr = TIOCM_DTR;
        if (s.modemLines && s.connected) ::ioctl(s.fd, TIOCMBIC, &dtr);
        s.statusReadNs = 0;  // the modem may answer at once (a DTR drop hangs up)
    }
}

std::uint8_t ModemStatus(void* self) {
    auto& s = *static_cast<TtyLine*>(self);
    if (!s.connected) return 0;
    if (!s.modemLines) return status::kDcd | status::kDsr | status::kCts;
    const long long now = MonotonicNs();
    if (now - s.statusReadNs >= kStatusIntervalNs) {
        s.statusReadNs = now;
        int lines = 0;
        if (::ioctl(s.fd, TIOCMGET, &lines) != 0) {
            HangUp(s);  // a device that had modem lines and lost them has hung up
            return 0;
        }
        s.status = static_cast<std::uint8_t>(
            ((lines & TIOCM_CTS) ? status::kCts : 0) | ((lines & TIOCM_DSR) ? status::kDsr : 0) |
            ((lines & TIOCM_RI) ? status::kRi : 0) | ((lines & TIOCM_CD) ? status::kDcd : 0));
    }
    return s.status;
}

void Control(void* self, bool dtr, bool rts) {
    auto& s = *static_cast<TtyLine*>(self);
    int raise = 0;
    int lower = 0;
    if (dtr && !s.dtr) raise |= TIOCM_DTR;
    // The device gets what the program sent before DTR drops: the driver's queue reaches the
    // line after the flush's write.
    s.dtrDrop.Follow(s.dtr, dtr);
    if (rts && !s.rts) raise |= TIOCM_RTS;
    if (!rts && s.rts) lower |= TIOCM_RTS;
    s.dtr = dtr;
    s.rts = rts;
    if (!s.modemLines || !s.connected) return;
    if (raise != 0) ::ioctl(s.fd, TIOCMBIS, &raise);
    if (lower != 0) ::ioctl(s.fd, TIOCMBIC, &lower);
    s.statusReadNs = 0;  // the modem may answer at once (a DTR drop hangs up)
}

int WaitFds(void* self, pollfd* fds, int max) {
    auto& s = *static_cast<TtyLine*>(self);
    if (!s.connected || max < 1) return 0;
    short events = 0;
    if (ReadAllowed(s)) events |= POLLIN;
    if (!s.output.Empty()) events |= POLLOUT;
    fds[0] = pollfd{s.fd, events, 0};  // POLLHUP comes regardless: the device hung up
    return 1;
}

void Ready(void* self, const pollfd* fds, int n) {
    auto& s = *static_cast<TtyLine*>(self);
    for (int i = 0; i < n && s.connected; ++i) {
        if (fds[i].fd != s.fd) continue;
        const short revents = fds[i].revents;
        if (revents & POLLIN) ReadIn(s);
        if (revents & (POLLHUP | POLLERR | POLLNVAL)) {
            while (ReadIn(s)) {
            }
            HangUp(s);
        }
        if (revents & POLLOUT) WriteOut(s);
    }
}

void Destroy(void* self) {
    auto* s = static_cast<TtyLine*>(self);
    DrainBeforeClose(s->fd, s->output, [s] { WriteOut(*s); });
    ::tcsetattr(s->fd, TCSANOW, &s->savedModes);
    ::close(s->fd);
    delete s;
}

const LineOps kTtyOps = {Receive, CanSend, Send,  Flush,  ModemStatus,
                         Control, WaitFds, Ready, Destroy};

}  // namespace

Line OpenTty(const std::string& device, std::string& reason) {
    int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        reason = "cannot open " + device + ": " + std::strerror(errno);
        return {};
    }
    auto* s = new TtyLine;
    s->fd = fd;
    if (!::isatty(fd) || ::tcgetattr(fd, &s->savedModes) != 0) {
        reason = device + " is not a terminal device";
        ::close(fd);
        delete s;
        return {};
    }
    termios raw = s->savedModes;
    ::cfmakeraw(&raw);  // keeps the speed
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNPAR | IXOFF | IXANY);
    raw.c_iflag |= PARMRK | INPCK;
    raw.c_cflag &= ~static_cast<tcflag_t>(CLOCAL | CRTSCTS);
    raw.c_cflag |= CREAD;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
        reason = "cannot set " + device + " to raw mode: " + std::strerror(errno);
        ::close(fd);
        delete s;
        return {};
    }
    int lines = 0;
    s->modemLines = ::ioctl(fd, TIOCMGET, &lines) == 0;
    s->rts = (lines & TIOCM_RTS) != 0;
    return Line{&kTtyOps, s};
}

}  // namespace pc::line
