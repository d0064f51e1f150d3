#include "pc/attach/attach.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "pc/attach/protocol.h"
#include "pc/bios/key_decoder.h"
#include "pc/bios/keyboard.h"
#include "pc/posix/crash_restore.h"
#include "pc/posix/posix.h"
#include "pc/scheduler/device.h"
#include "pc/scheduler/scheduler.h"
#include "pc/video/video.h"

namespace pc::attach {
namespace {

constexpr int kBacklog = 4;
constexpr std::size_t kMaxWaiting = 4;  // connections that have not said hello yet
constexpr std::size_t kReadBytes = 4096;
constexpr long long kFrameIntervalNs = 30'000'000;  // as the sysop's own terminal
constexpr auto kExitWait = std::chrono::milliseconds(250);
// A shell's output is not dropped like a screen: with this much unsent to the console the
// pseudo-terminal is not read, and the shell waits, as on a slow terminal.
constexpr std::size_t kMaxShellOutputQueued = 64 * 1024;

struct Peer {
    int fd = -1;
    MessageReader reader;
    std::string out;  // not yet sent: at most one screen and a few small messages
};

struct Console {
    Peer peer;
    bios::KeyDecoder decoder;
    std::uint64_t shownGeneration = 0;
    bool shown = false;
};

int g_listenFd = -1;
Console g_console;
Peer g_waiting[kMaxWaiting];
// Keys from a console that the BIOS buffer had no room for yet; kept when it detaches.
std::vector<bios::KeyEvent> g_keys;
std::size_t g_nextKey = 0;
long long g_lastFrameNs = 0;

// A DOS shell's child on the console's pseudo-terminal. The door keeps the slave open too,
// so that the child's last output is still there to read once it has ended.
struct Shell {
    int master = -1;
    int slave = -1;
    std::string input;        // typed at the console, not yet taken by the pseudo-terminal
    bool outputGone = false;  // the master failed to read: nothing more to relay
};
Shell g_shell;
WindowSize g_windowSize{25, 80};  // the console terminal's, as it last said; the PC's at first

bool ShellRuns() {
    return g_shell.master >= 0;
}

// What RemoveSocket needs, set before g_bound and read only after taking it back, so that
// the crash path on any thread sees it whole.
char g_socketPath[PATH_MAX] = {};
dev_t g_socketDev = 0;
ino_t g_socketIno = 0;
pid_t g_owner = 0;
std::atomic<bool> g_bound{false};

long long NowNs() {
    return posix::CoarseMonotonicNs();
}

// Async-signal-safe (getpid, lstat, unlink): also a crash restorer. A child of the door
// (fork without exec) and a file that is no longer this door's socket are left alone.
void RemoveSocket() {
    if (getpid() != g_owner || !g_bound.exchange(false)) return;
    struct stat st {};
    if (::lstat(g_socketPath, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == g_socketDev &&
        st.st_ino == g_socketIno)
        ::unlink(g_socketPath);
}

void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

void Forget(Peer& peer) {
    CloseFd(peer.fd);
    peer = Peer{};
}

// Sends what is queued without waiting; false when the console is gone.
bool Flush(Peer& peer) {
    while (!peer.out.empty()) {
        const ssize_t n =
            ::send(peer.fd, peer.out.data(), peer.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            peer.out.erase(0, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return n < 0 && posix::WouldBlock(errno);
        }
    }
    return true;
}

void Detach() {
    Forget(g_console.peer);
    g_console = Console{};
}

// Sends the screen when the console has none yet or it changed since. A screen that would
// queue behind unsent bytes is dropped: the console gets the screen as it is then once those
// have gone.
void SendScreen() {
    Peer& peer = g_console.peer;
    if (peer.fd < 0 || !peer.out.empty()) return;
    const std::uint64_t generation = video::Generation();
    if (g_console.shown && generation == g_console.shownGeneration) return;
    AppendScreen(peer.out);
    g_console.shownGeneration = generation;
    g_console.shown = true;
    g_lastFrameNs = NowNs();
    if (!Flush(peer)) Detach();
}

// True when a key went into the BIOS buffer.
bool StoreKeys() {
    const std::size_t before = g_nextKey;
    while (g_nextKey < g_keys.size() &&
           bios::StoreKey(g_keys[g_nextKey].key, g_keys[g_nextKey].shift,
                          bios::KeyOrigin::kAttachedConsole))
        ++g_nextKey;
    const bool stored = g_nextKey != before;
    if (g_nextKey == g_keys.size()) {
        g_keys.clear();
        g_nextKey = 0;
    }
    return stored;
}

// While a shell runs on the console, its keys are the shell's, read as the pseudo-terminal
// takes them; otherwise as the BIOS buffer has room.
bool ReadsKeys() {
    if (ShellRuns()) return g_shell.input.empty();
    return g_keys.empty() && !bios::BufferFull();
}

void ApplyWindowSize() {
    winsize ws{};
    ws.ws_row = g_windowSize.rows;
    ws.ws_col = g_windowSize.columns;
    ::ioctl(g_shell.master, TIOCSWINSZ, &ws);  // the kernel tells the shell (SIGWINCH)
}

void WriteShellInput() {
    while (!g_shell.input.empty()) {
        const ssize_t n = ::write(g_shell.master, g_shell.input.data(), g_shell.input.size());
        if (n > 0) {
            g_shell.input.erase(0, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (n == 0 || !posix::WouldBlock(errno)) g_shell.input.clear();  // no taker
            return;
        }
    }
}

// Relays what the shell wrote, as much as the console's queue takes; false when the console
// went away meanwhile.
bool ReadShellOutput() {
    Peer& peer = g_console.peer;
    char bytes[kReadBytes];
    while (peer.fd >= 0 && peer.out.size() < kMaxShellOutputQueued) {
        const ssize_t n = ::read(g_shell.master, bytes, sizeof bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && posix::WouldBlock(errno)) break;
        if (n <= 0) {
            g_shell.outputGone = true;
            break;
        }
        AppendMessage(peer.out, MessageType::kShellOutput, {bytes, static_cast<std::size_t>(n)});
    }
    return peer.fd < 0 || Flush(peer);
}

void Refuse(Peer& peer, std::string_view why) {
    AppendMessage(peer.out, MessageType::kRefused, why);
    Flush(peer);  // as much as goes without waiting: a refused console gets no more
    Forget(peer);
}

void HandleConsoleMessage(const Message& m) {
    if (m.type == MessageType::kWindowSize) {
        if (ParseWindowSize(m.payload, g_windowSize) && ShellRuns()) ApplyWindowSize();
        return;
    }
    if (m.type != MessageType::kKeys) return;
    if (ShellRuns()) {
        g_shell.input += m.payload;  // the terminal's bytes as typed, for the shell's terminal
        return;
    }
    // The console sends whole keys, so the end of a message ends any sequence in it: a lone
    // ESC is the Esc key at once (the console did the escape wait on its own terminal).
    bios::DecodeKeys(g_console.decoder, m.payload, g_keys);
    bios::FinishDecoding(g_console.decoder, g_keys);
}

// The hello decides: the first console, or one that takes over, is attached; any other is
// told why not.
bool Admit(Peer& peer, const Message& hello) {
    std::uint8_t version = 0, flags = 0;
    if (!ParseHello(hello.payload, version, flags) || version != kProtocolVersion) {
        Refuse(peer, "this door speaks another version of the attach protocol");
        return false;
    }
    if (g_console.peer.fd >= 0 && !(flags & kTakeOver)) {
        Refuse(peer, "another console is attached to this door (--take-over detaches it)");
        return false;
    }
    if (g_console.peer.fd >= 0) {
        AppendMessage(g_console.peer.out, MessageType::kTakenOver);
        Flush(g_console.peer);
        Detach();
    }
    g_console.peer.fd = peer.fd;
    g_console.peer.reader = std::move(peer.reader);
    peer = Peer{};
    SendScreen();
    if (ShellRuns() && g_console.peer.fd >= 0) {  // the shell that a console left goes on here
        AppendMessage(g_console.peer.out, MessageType::kShell);
        if (!Flush(g_console.peer)) Detach();
    }
    return g_console.peer.fd >= 0;
}

// The console's keys to where they go now: the shell's terminal or the BIOS buffer.
void TakeKeys() {
    if (ShellRuns()) WriteShellInput();
    if (StoreKeys()) scheduler::NoteActivity();
}

// Reads once from a connection; a console that has gone (end of stream, an error) is closed.
// True when the connection is still there.
bool ReadFrom(Peer& peer, std::vector<Message>& messages) {
    char bytes[kReadBytes];
    const ssize_t n = ::recv(peer.fd, bytes, sizeof bytes, MSG_DONTWAIT);
    if (n < 0 && posix::WouldBlock(errno)) return true;
    if (n <= 0) return false;
    peer.reader.Feed({bytes, static_cast<std::size_t>(n)}, messages);
    return true;
}

void ReadConsole() {
    std::vector<Message> messages;
    if (!ReadFrom(g_console.peer, messages)) {
        Detach();  // the sysop detached
        return;
    }
    for (const Message& m : messages) HandleConsoleMessage(m);
    TakeKeys();
}

void ReadWaiting(Peer& peer) {
    std::vector<Message> messages;
    if (!ReadFrom(peer, messages)) {
        Forget(peer);
        return;
    }
    bool admitted = false;
    for (const Message& m : messages) {
        if (admitted) {
            HandleConsoleMessage(m);  // keys typed at once, in the same read as the hello
        } else if (m.type == MessageType::kHello) {
            if (!Admit(peer, m)) return;
            admitted = true;
        }
    }
    if (admitted) TakeKeys();
}

bool SameUser(int fd) {
    ucred cred{};
    socklen_t length = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 &&
           cred.uid == ::geteuid();
}

void Accept() {
    for (;;) {
        const int fd = ::accept4(g_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        Peer peer;
        peer.fd = fd;
        if (!SameUser(fd)) {
            Refuse(peer, "the console runs as another user than the door");
            continue;
        }
        // Room for the newcomer: one that never said hello makes way.
        std::size_t slot = 0;
        while (slot < kMaxWaiting && g_waiting[slot].fd >= 0) ++slot;
        if (slot == kMaxWaiting) {
            Forget(g_waiting[0]);
            slot = 0;
        }
        g_waiting[slot] = std::move(peer);
        ReadWaiting(g_waiting[slot]);  // its hello is usually there already
    }
}

// --- the scheduler's device ---

void BeforeWait() {
    if (StoreKeys()) scheduler::NoteActivity();
}

void Present(bool full) {
    if (full)
        SendScreen();
    else
        PresentLazy();
}

int WaitFds(pollfd* fds, int max) {
    int n = 0;
    if (g_listenFd >= 0 && n < max) fds[n++] = {g_listenFd, POLLIN, 0};
    for (const Peer& peer : g_waiting)
        if (peer.fd >= 0 && n < max) fds[n++] = {peer.fd, POLLIN, 0};
    const Peer& console = g_console.peer;
    // A console whose keys cannot be taken now, and that has nothing to receive, is not
    // watched: its hang-up would otherwise wake every wait.
    const short events =
        static_cast<short>((ReadsKeys() ? POLLIN : 0) | (console.out.empty() ? 0 : POLLOUT));
    if (console.fd >= 0 && events != 0 && n < max) fds[n++] = {console.fd, events, 0};
    if (ShellRuns()) {
        // Output only for a console that takes it: without one it waits in the pseudo-terminal.
        const bool relay =
            console.fd >= 0 && console.out.size() < kMaxShellOutputQueued && !g_shell.outputGone;
        const short shell =
            static_cast<short>((relay ? POLLIN : 0) | (g_shell.input.empty() ? 0 : POLLOUT));
        if (shell != 0 && n < max) fds[n++] = {g_shell.master, shell, 0};
    }
    return n;
}

void Ready(const pollfd* fds, int n) {
    bool accept = false;
    for (int i = 0; i < n; ++i) {
        const pollfd& p = fds[i];
        if (p.revents == 0) continue;
        if (p.fd == g_listenFd) {
            accept = true;
        } else if (p.fd == g_console.peer.fd) {
            if ((p.events & POLLOUT) && !Flush(g_console.peer)) {
                Detach();
                continue;
            }
            if ((p.events & POLLIN) && (p.revents & (POLLIN | POLLHUP | POLLERR))) ReadConsole();
            if (!ShellRuns()) SendScreen();
        } else if (p.fd == g_shell.master && p.fd >= 0) {
            if (p.events & POLLOUT) WriteShellInput();
            if ((p.events & POLLIN) && !ReadShellOutput()) Detach();
        } else {
            for (Peer& peer : g_waiting)
                if (peer.fd == p.fd) ReadWaiting(peer);
        }
    }
    if (accept) Accept();
}

const scheduler::Device kDevice = {nullptr, BeforeWait, WaitFds, Ready, Present};

sockaddr_un Address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

std::string Failure(const std::string& path, const char* what) {
    return "TAVRIN_ATTACH: " + path + ": " + what;
}

// Something at the path: only a socket that nobody listens on may go. A non-blocking probe,
// so that a listener with a full backlog counts as alive rather than hanging the start.
bool ClearStaleSocket(const std::string& path, std::string& error) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;
        error = Failure(path, std::strerror(errno));
        return false;
    }
    if (!S_ISSOCK(st.st_mode)) {
        error = Failure(path, "exists and is not a socket; it is left as it is");
        return false;
    }
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const sockaddr_un address = Address(path);
    const int connected =
        ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int err = errno;
    CloseFd(probe);
    if (connected == 0 || err == EAGAIN || err == EINPROGRESS) {
        error = Failure(
            path, "a program is listening on this socket (another door?); it is left as it is");
        return false;
    }
    if (err != ECONNREFUSED) {
        error = Failure(path, std::strerror(err));
        return false;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {  // stale: an earlier run's
        error = Failure(path, std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

bool Open(const std::string& path, std::string& error) {
    Close();
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        error = "TAVRIN_ATTACH: a socket path has at most " +
                std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) + " bytes, got " + path;
        return false;
    }
    // Removed at the end by its full name: the program may change directory meanwhile.
    std::string full = path;
    if (!path.starts_with('/')) {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) == nullptr) {
            error = Failure(path, std::strerror(errno));
            return false;
        }
        full = std::string(cwd) + "/" + path;
    }
    if (full.size() >= sizeof g_socketPath) {
        error = Failure(path, "the path is too long");
        return false;
    }
    if (!ClearStaleSocket(path, error)) return false;

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = Failure(path, std::strerror(errno));
        return false;
    }
    // Linux gives a socket's file the mode of the socket's inode less the umask, so with the
    // inode at 0600 before bind there is no moment at which the file is open to others.
    const sockaddr_un address = Address(path);
    struct stat st {};
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = Failure(path, std::strerror(errno));
        ::close(fd);
        return false;
    }
    if (::lstat(path.c_str(), &st) != 0 || (st.st_mode & 0077) != 0 ||
        ::listen(fd, kBacklog) != 0) {
        error = Failure(path, "cannot make it a socket of mode 0600");
        ::unlink(path.c_str());
        ::close(fd);
        return false;
    }
    std::memcpy(g_socketPath, full.c_str(), full.size() + 1);
    g_socketDev = st.st_dev;
    g_socketIno = st.st_ino;
    g_owner = ::getpid();
    g_bound.store(true);
    posix::AddRestorer(RemoveSocket);
    g_listenFd = fd;
    g_lastFrameNs = 0;
    scheduler::Register(&kDevice);
    return true;
}

bool IsOpen() {
    return g_listenFd >= 0;
}

bool Attached() {
    return g_console.peer.fd >= 0;
}

int StartShell() {
    if (g_console.peer.fd < 0 || ShellRuns()) return -1;
    Shell shell;
    shell.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[PATH_MAX] = {};
    if (shell.master < 0 || ::grantpt(shell.master) != 0 || ::unlockpt(shell.master) != 0 ||
        ::ptsname_r(shell.master, name, sizeof name) != 0 ||
        ::fcntl(shell.master, F_SETFL, ::fcntl(shell.master, F_GETFL) | O_NONBLOCK) != 0 ||
        (shell.slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0) {
        CloseFd(shell.master);
        return -1;
    }
    g_shell = std::move(shell);
    ApplyWindowSize();
    SendScreen();  // the screen as the door leaves it, shown again after the shell
    Peer& peer = g_console.peer;
    if (peer.fd >= 0) {
        AppendMessage(peer.out, MessageType::kShell);
        if (!Flush(peer)) Detach();  // the shell runs all the same, for the next console
    }
    return g_shell.slave;
}

void EndShell() {
    if (!ShellRuns()) return;
    Peer& peer = g_console.peer;
    if (peer.fd >= 0) {
        // The last of the output, all of it: nothing writes to the pseudo-terminal any more.
        char bytes[kReadBytes];
        while (!g_shell.outputGone) {
            const ssize_t n = ::read(g_shell.master, bytes, sizeof bytes);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            AppendMessage(peer.out, MessageType::kShellOutput,
                          {bytes, static_cast<std::size_t>(n)});
        }
        AppendMessage(peer.out, MessageType::kShellEnd);
        if (!Flush(peer)) Detach();
    }
    CloseFd(g_shell.master);
    CloseFd(g_shell.slave);
    g_shell = Shell{};
}

int ChildWaitFds(pollfd* fds, int max) {
    return WaitFds(fds, max);
}

void ChildReady(const pollfd* fds, int n) {
    Ready(fds, n);
}

bool FrameDue() {
    return g_console.peer.fd >= 0 && NowNs() - g_lastFrameNs >= kFrameIntervalNs;
}

void PresentLazy() {
    if (FrameDue()) SendScreen();
}

void SendExit(int exitCode) {
    Peer& peer = g_console.peer;
    if (peer.fd < 0) return;
    const auto giveUp = std::chrono::steady_clock::now() + kExitWait;
    bool screenQueued = false, exitQueued = false;
    for (;;) {
        if (!Flush(peer)) {
            Detach();
            return;
        }
        if (peer.out.empty() && !screenQueued) {
            SendScreen();
            screenQueued = true;
            continue;
        }
        if (peer.out.empty() && !exitQueued) {
            AppendMessage(peer.out, MessageType::kExit,
                          std::string(1, static_cast<char>(exitCode & 0xFF)));
            exitQueued = true;
            continue;
        }
        if (peer.out.empty() || peer.fd < 0) return;
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
        pollfd p{peer.fd, POLLOUT, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    }
}

void Close() {
    CloseFd(g_shell.master);
    CloseFd(g_shell.slave);
    g_shell = Shell{};
    g_windowSize = WindowSize{25, 80};
    Detach();
    for (Peer& peer : g_waiting) Forget(peer);
    CloseFd(g_listenFd);
    RemoveSocket();
    g_keys.clear();
    g_nextKey = 0;
}

}  // namespace pc::attach
