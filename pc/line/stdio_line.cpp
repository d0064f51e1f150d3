// The caller on standard input and output: raw bytes, no telnet. The descriptors' file
// status flags are shared with whoever else holds them (a shell, the host), so they stay as
// they are: input is read only when poll says it is readable, and output to a pipe or
// terminal is written only when poll says it is writable, at most PIPE_BUF bytes at a time
// (POSIX: a pipe that polls writable takes that much without blocking).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iterator>

#include "pc/line/endpoints.h"
#include "pc/posix/crash_restore.h"

namespace pc::line {
namespace {

constexpr int kInFd = STDIN_FILENO;
constexpr int kOutFd = STDOUT_FILENO;

// The terminal modes to put back, also from a crash: written before g_rawMode is set.
termios g_savedModes{};
std::atomic<bool> g_rawMode{false};
bool g_inUse = false;  // standard input can back one line only

// Async-signal-safe: tcsetattr only.
void RestoreModes() {
    if (g_rawMode.exchange(false)) ::tcsetattr(kInFd, TCSANOW, &g_savedModes);
}

enum class Output : std::uint8_t {
    kPolled,  // pipe, terminal: write what poll allows
    kSocket,  // send with MSG_DONTWAIT
    kFile,    // a regular file or the like: writes do not wait
};

struct StdioLine {
    ByteQueue input{kStagingBytes};
    ByteQueue output{kSendBytes};
    Output outputKind = Output::kPolled;
    // Carrier is both. At the end of input the caller has gone, but what the door still
    // writes goes out (a transcript of a scripted session); an output error or a DTR drop
    // ends both.
    bool inputOpen = true;
    bool outputOpen = true;
    bool dtr = false;
    DtrDrop dtrDrop;
    bool rts = true;
};

bool ReadAllowed(const StdioLine& s) {
    return s.inputOpen && s.rts && s.input.Room() >= kMinReadBytes;
}

void HangUp(StdioLine& s) {
    s.inputOpen = false;
    s.outputOpen = false;
    s.output.Clear();
}

short PollNow(int fd, short events) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, 0) == 1 ? p.revents : 0;
}

// Reads once; `readable` says poll already found input there.
void ReadIn(StdioLine& s, bool readable) {
    if (!ReadAllowed(s)) return;
    if (!readable && !(PollNow(kInFd, POLLIN) & (POLLIN | POLLHUP | POLLERR))) return;
    std::size_t want = std::min(s.input.Room(), kStagingBytes);
    ssize_t n = ::read(kInFd, s.input.Back(want), want);
    if (n > 0)
        s.input.Grow(static_cast<std::size_t>(n));
    else if (n == 0 || !WouldBlock(errno))
        s.inputOpen = false;  // end of input, or the terminal went away
}

// The caller hung up (a pipe's writer closed, a terminal hung up, a socket's FIN): what it sent
// before stays for the UART as far as the staging buffer takes it, whatever RTS says, and the
// input is over.
void InputHungUp(StdioLine& s) {
    while (s.input.Room() > 0 && (PollNow(kInFd, POLLIN) & (POLLIN | POLLHUP | POLLERR))) {
        const std::size_t want = s.input.Room();
        ssize_t n = ::read(kInFd, s.input.Back(want), want);
        if (n <= 0) break;
        s.input.Grow(static_cast<std::size_t>(n));
    }
    s.inputOpen = false;
}

void WriteOut(StdioLine& s) {
    while (s.outputOpen && !s.output.Empty()) {
        std::size_t size = s.output.Size();
        ssize_t n = 0;
        if (s.outputKind == Output::kSocket) {
            n = ::send(kOutFd, s.output.Front(), size, MSG_DONTWAIT | MSG_NOSIGNAL);
        } else if (s.outputKind == Output::kFile) {
            n = ::write(kOutFd, s.output.Front(), size);
        } else {
            const short revents = PollNow(kOutFd, POLLOUT);
            if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
                HangUp(s);  // the reader went away
                return;
            }
            if (!(revents & POLLOUT)) return;
            n = ::write(kOutFd, s.output.Front(), std::min<std::size_t>(size, PIPE_BUF));
        }
        if (n > 0) {
            s.output.Drop(static_cast<std::size_t>(n));
            if (s.outputKind != Output::kPolled) return;  // took what it takes now
        } else {
            if (n < 0 && !WouldBlock(errno)) HangUp(s);  // EPIPE, EIO
            return;
        }
    }
}

std::size_t Receive(void* self, RxByte* out, std::size_t room) {
    auto& s = *static_cast<StdioLine*>(self);
    return TakeStaged(s.input, s.rts, out, room);  // a modem holds its buffer while RTS is low
}

bool CanSend(void* self) {
    auto& s = *static_cast<StdioLine*>(self);
    return !s.outputOpen || s.output.Room() > 0;
}

Sent Send(void* self, std::uint8_t byte) {
    auto& s = *static_cast<StdioLine*>(self);
    return QueueSent(s.output, s.outputOpen, byte, [&] {
        WriteOut(s);
        ReadIn(s, false);
    });
}

void Flush(void* self) {
    auto& s = *static_cast<StdioLine*>(self);
    if (!s.output.Empty()) {
        WriteOut(s);
        ReadIn(s, false);
    }
    if (s.dtrDrop.Take()) HangUp(s);
}

std::uint8_t ModemStatus(void* self) {
    auto& s = *static_cast<StdioLine*>(self);
    if (!s.inputOpen || !s.outputOpen) return 0;
    std::uint8_t bits = status::kDcd | status::kDsr;
    if (s.output.Room() > 0) bits |= status::kCts;
    return bits;
}

void Control(void* self, bool dtr, bool rts) {
    auto& s = *static_cast<StdioLine*>(self);
    s.rts = rts;
    s.dtrDrop.Follow(s.dtr, dtr);
    s.dtr = dtr;
}

int WaitFds(void* self, pollfd* fds, int max) {
    auto& s = *static_cast<StdioLine*>(self);
    int n = 0;
    // Standard input is read only while it may be: at its end it polls readable for ever, and
    // a held caller must not wake the machine. Its hang-up is watched all the time: POLLHUP
    // (a pipe, a terminal) comes unasked, a socket's FIN is POLLRDHUP.
    if (n < max && s.inputOpen)
        fds[n++] = pollfd{kInFd, static_cast<short>(ReadAllowed(s) ? POLLIN : POLLRDHUP), 0};
    if (n < max && s.outputOpen && !s.output.Empty()) fds[n++] = pollfd{kOutFd, POLLOUT, 0};
    return n;
}

void Ready(void* self, const pollfd* fds, int n) {
    auto& s = *static_cast<StdioLine*>(self);
    for (int i = 0; i < n; ++i) {
        const short revents = fds[i].revents;
        if (fds[i].fd == kInFd) {
            // While reading is allowed, the end of input is met by the read that returns 0.
            if (ReadAllowed(s) && (revents & (POLLIN | POLLHUP | POLLERR)))
                ReadIn(s, true);
            else if (s.inputOpen && (revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)))
                InputHungUp(s);
        } else if (fds[i].fd == kOutFd && revents != 0)
            WriteOut(s);
    }
}

void Destroy(void* self) {
    auto* s = static_cast<StdioLine*>(self);
    DrainBeforeClose(kOutFd, s->output, [s] { WriteOut(*s); });
    RestoreModes();
    g_inUse = false;
    delete s;
}

const LineOps kStdioOps = {Receive, CanSend, Send,  Flush,  ModemStatus,
                           Control, WaitFds, Ready, Destroy};

Output KindOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Output::kPolled;
    if (S_ISSOCK(st.st_mode)) return Output::kSocket;
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return Output::kFile;
    return Output::kPolled;
}

}  // namespace

Line OpenStdio(std::string& reason) {
    if (g_inUse) {
        reason = "standard input and output already back another line";
        return {};
    }
    if (::fcntl(kInFd, F_GETFL) < 0 || ::fcntl(kOutFd, F_GETFL) < 0) {
        reason = "standard input or output is closed";
        return {};
    }
    auto* s = new StdioLine;
    s->outputKind = KindOf(kOutFd);
    // A person typing as the caller: every key as typed (no echo, no line editing, no
    // signals from Ctrl-C), bytes out as sent, and reads that return as soon as a byte is in.
    if (::isatty(kInFd) && ::tcgetattr(kInFd, &g_savedModes) == 0) {
        posix::AddRestorer(RestoreModes);
        termios raw = g_savedModes;
        ::cfmakeraw(&raw);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        g_rawMode.store(true);
        ::tcsetattr(kInFd, TCSANOW, &raw);
    }
    g_inUse = true;
    return Line{&kStdioOps, s};
}

}  // namespace pc::line
