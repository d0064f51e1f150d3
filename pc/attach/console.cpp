/*
 * Runs the sysop's end of the attach socket: it connects to a door, shows the screens the door
 * sends on the local terminal and sends back what is typed. RunConsole makes the connection,
 * trades a hello for a first screen, and opens the terminal only once that screen has been
 * applied. It then hands the socket, the half-fed message reader and any surplus messages to a
 * Session, whose loop waits on keyboard, socket, signals and an escape deadline until an Outcome
 * is set. Outgoing messages collect in one queue that is flushed without blocking, so a slow door
 * does not stall the keyboard.
 */
#include "pc/attach/console.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "pc/attach/protocol.h"
#include "pc/bios/key_decoder.h"
#include "pc/bios/keyboard.h"
#include "pc/memory/memory.h"
#include "pc/posix/posix.h"
#include "pc/terminal/terminal.h"
#include "pc/video/video.h"

namespace pc::attach {
namespace {

using Steady = std::chrono::steady_clock;

constexpr std::size_t kReadBytes = 1 << 16;
constexpr auto kFirstScreenWait = std::chrono::seconds(10);

// The last signal caught, 0 for none. The handler does nothing but store it; Session::Run turns it
// into an outcome, so the terminal is restored in normal code and not inside a handler.
std::atomic<int> g_signal{0};

void OnSignal(int signo) {
    g_signal.store(signo);
}

void CatchSignals() {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGTERM, SIGHUP, SIGINT}) ::sigaction(s, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

// Sends what is queued as far as it goes without waiting; false when the door is gone.
bool FlushQueued(int fd, std::string& out) {
    // What was sent is cut from the front, so after a partial send `out` starts at the first
    // unsent byte. A full socket buffer counts as success with the rest left queued; the caller
    // tells the two apart by whether `out` is empty.
    while (!out.empty()) {
        const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            out.erase(0, static_cast<std::size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return n < 0 && posix::WouldBlock(errno);
    }
    return true;
}

int Connect(const std::string& path) {
    sockaddr_un address{};
    // A path as long as sun_path is refused too, because one byte must stay for the terminating
    // zero, which the zeroed struct supplies.
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // close may change errno, and RunConsole prints the reason of the failed connect from it.
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// Reads until at least one message came; false at the end of the stream or the time limit.
bool ReadMessages(int fd, MessageReader& reader, std::vector<Message>& messages,
                  Steady::time_point until) {
    char bytes[4096];
    while (messages.empty()) {
        // The time left is worked out anew each round, so interruptions and partial messages do
        // not extend the limit. Rounding up keeps a remainder of 0.4 ms as a 1 ms wait, where
        // truncation would give up early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Steady::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0) return false;
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        reader.Feed({bytes, static_cast<std::size_t>(n)}, messages);
    }
    return true;
}

// Why a session ended. RunConsole picks the closing message and the exit status from it.
enum class End { kExit, kDetached, kTakenOver, kRefused, kGone, kSignal, kTerminalGone };

// The default, kGone, stands for a lost connection. exitCode carries the door's exit code for
// kExit but the signal's number for kSignal; text is the door's reason for kRefused.
struct Outcome {
    End end = End::kGone;
    int exitCode = 0;
    std::string text;
    bool inShell = false;  // a shell of the door's was shown when it ended
};

// The attached console: the door's screens drawn, the sysop's keys sent, until it ends. While
// a shell of the door's runs here, its output is shown on the normal screen as it comes and
// the keys, raw, are its input.
class Session {
  public:
    Session(int fd, MessageReader reader, std::vector<Message> received)
        : fd_(fd), reader_(std::move(reader)), received_(std::move(received)) {}

    Outcome Run() {
        // A resize is let in only while the wait blocks, so that it always interrupts it.
        sigset_t winch, waiting;
        sigemptyset(&winch);
        sigaddset(&winch, SIGWINCH);
        ::sigprocmask(SIG_BLOCK, &winch, &waiting);
        // The mask for ppoll is the caller's own without SIGWINCH. ppoll swaps it in and out
        // atomically, so a resize that comes while the loop is busy stays pending and interrupts
        // the next wait at once.
        sigdelset(&waiting, SIGWINCH);
        // These messages were already read from the socket, so no poll would report them; they
        // must be handled before the first wait.
        Handle(received_);
        while (!outcome_) {
            if (int signo = g_signal.load()) {
                outcome_ = Outcome{End::kSignal, signo, {}};
                break;
            }
            // Queued before the poll set is built, so that a new size already counts when POLLOUT
            // is chosen. POLLOUT is asked for only with something queued, since a writable socket
            // would otherwise end every wait at once.
            SendWindowSize();
            pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0},
                             {fd_, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0}};
            timespec timeout{};
            // A deadline already past becomes zero, as ppoll rejects a negative timeout. With 1.5
            // s left, tv_sec is 1 and tv_nsec 500,000,000.
            if (escapeUntil_) {
                const auto left = std::max(std::chrono::nanoseconds(0),
                                           std::chrono::nanoseconds(*escapeUntil_ - Steady::now()));
                timeout.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
                timeout.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
            }
            const int ready = ::ppoll(fds, 2, escapeUntil_ ? &timeout : nullptr, &waiting);
            // An interrupted wait is no failure: it falls through with ready at -1, so revents is
            // not looked at, but the deadline, the queue and the screen still get their turn.
            if (ready < 0 && errno != EINTR) {
                outcome_ = Outcome{End::kGone, 0, {}};
                break;
            }
            if (ready > 0 && fds[0].revents) Typed(fds[0].revents);
            if (escapeUntil_ && Steady::now() >= *escapeUntil_) SendKeys();
            if (ready > 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) Received();
            if (!outcome_ && !FlushQueued(fd_, out_)) outcome_ = Outcome{};
            terminal::Present();  // also after a resize, which interrupts the wait
        }
        ::sigprocmask(SIG_UNBLOCK, &winch, nullptr);
        // Set last, because the outcomes are built in many places without it.
        outcome_->inShell = shell_;
        return *outcome_;
    }

  private:
    void Typed(short revents) {
        char bytes[4096];
        const ssize_t n = ::read(STDIN_FILENO, bytes, sizeof bytes);
        // Nothing to read after all, so the session goes on. An end of file together with POLLHUP,
        // or any other read error, means the terminal is gone.
        if ((n < 0 && posix::WouldBlock(errno)) || (n == 0 && !(revents & POLLHUP))) return;
        if (n <= 0) {
            outcome_ = Outcome{End::kTerminalGone, 0, {}};
            return;
        }
        // keys_ may still hold the start of a key from an earlier read, which shadow_ has seen
        // already; only the bytes from here on are fed to it.
        const std::size_t before = keys_.size();
        const bool detach = SortTyped(prefix_, {bytes, static_cast<std::size_t>(n)}, keys_);
        // The console's own decoder only tells where a key ends; the door decodes for itself.
        std::vector<bios::KeyEvent> ignored;
        bios::DecodeKeys(shadow_, std::string_view(keys_).substr(before), ignored);
        // What was typed before the detach command still goes to the door.
        if (detach) {
            SendKeys();
            outcome_ = Outcome{End::kDetached, 0, {}};
        } else if (!bios::DecodePending(shadow_)) {
            SendKeys();
        } else if (!escapeUntil_) {
            // An arrow key's ESC [ A completes and goes out as one message; a lone ESC stays
            // pending and is sent once this deadline passes. A deadline already running is not
            // moved by further bytes.
            escapeUntil_ = Steady::now() + std::chrono::microseconds(bios::kEscapeWait);
        }
    }

    void SendKeys() {
        std::vector<bios::KeyEvent> ignored;
        bios::FinishDecoding(shadow_, ignored);
        // Cleared before the early return: a deadline left in the past would make every later wait
        // return at once.
        escapeUntil_.reset();
        if (keys_.empty()) return;
        AppendMessage(out_, MessageType::kKeys, keys_);
        keys_.clear();
        // Sent here since Run skips its own flush once an outcome is set, as on a detach. What
        // does not fit stays in out_ for the loop.
        FlushQueued(fd_, out_);
    }

    void Received() {
        std::vector<char> bytes(kReadBytes);
        const ssize_t n = ::recv(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT);
        if (n < 0 && posix::WouldBlock(errno)) return;
        if (n <= 0) {
            outcome_ = Outcome{End::kGone, 0, {}};
            return;
        }
        std::vector<Message> messages;
        // A message cut off by the end of the read stays in reader_ until the next one completes
        // it.
        reader_.Feed({bytes.data(), static_cast<std::size_t>(n)}, messages);
        Handle(messages);
    }

    void Handle(const std::vector<Message>& messages) {
        // Only the last screen of those that came together is drawn.
        const Message* screen = nullptr;
        for (const Message& m : messages) {
            switch (m.type) {
                case MessageType::kScreen:
                    screen = &m;
                    break;
                case MessageType::kExit:
                    // The code is taken as an unsigned byte, so 0xFF is 255 and not -1. An exit
                    // message without a payload is ignored.
                    if (!m.payload.empty())
                        outcome_ = Outcome{End::kExit, static_cast<std::uint8_t>(m.payload[0]), {}};
                    break;
                case MessageType::kTakenOver:
                    outcome_ = Outcome{End::kTakenOver, 0, {}};
                    break;
                case MessageType::kRefused:
                    outcome_ = Outcome{End::kRefused, 0, m.payload};
                    break;
                case MessageType::kShell:
                    if (shell_) break;
                    shell_ = true;
                    terminal::Suspend(true);  // raw both ways: the pseudo-terminal does that work
                    break;
                case MessageType::kShellOutput:
                    if (shell_) posix::WriteAll(STDOUT_FILENO, m.payload);
                    break;
                case MessageType::kShellEnd:
                    if (!shell_) break;
                    shell_ = false;
                    // The newest screen must be applied before Resume, which redraws; it is then
                    // forgotten so that it is not applied again below.
                    if (screen) ApplyScreen(screen->payload);
                    screen = nullptr;
                    terminal::Resume();  // the door's screen drawn anew
                    break;
                default:
                    break;
            }
        }
        if (screen) ApplyScreen(screen->payload);
    }

    // The console terminal's size, whenever it is not what the door was last told.
    void SendWindowSize() {
        winsize ws{};
        if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0 || ws.ws_col == 0)
            return;
        const WindowSize size{ws.ws_row, ws.ws_col};
        // Run calls this every round, so an unchanged size must queue nothing. sentSize_ is what
        // was last queued, which may not have reached the door yet.
        if (size == sentSize_) return;
        AppendMessage(out_, MessageType::kWindowSize, WindowSizePayload(size));
        sentSize_ = size;
    }

    int fd_;
    MessageReader reader_;
    std::vector<Message> received_;  // what came with the first screen
    bool shell_ = false;             // a shell's output is shown
    WindowSize sentSize_;
    std::string out_;   // for the door, not yet sent
    std::string keys_;  // typed, waiting for the rest of a key
    // Kept between reads, as the prefix key and the key after it can arrive separately.
    PrefixState prefix_;
    // Follows the typed bytes only to find where keys end; its decoded events are thrown away.
    bios::KeyDecoder shadow_;
    // When an unfinished key is sent as it stands; empty while none is waiting.
    std::optional<Steady::time_point> escapeUntil_;
    // Setting it ends the loop in Run.
    std::optional<Outcome> outcome_;
};

void Say(const std::string& path, const char* what) {
    std::fprintf(stderr, "sysop-console: the door at %s %s\n", path.c_str(), what);
}

}  // namespace

// Moves typed bytes to `keys`, taking out the prefix commands; true means detach. Typing a,
// Ctrl-], d, b leaves "a" in `keys` and drops the b. Ctrl-] twice gives one Ctrl-], and Ctrl-] x
// gives both bytes. A prefix at the end of the input is held in `state` until the next call.
bool SortTyped(PrefixState& state, std::string_view typed, std::string& keys) {
    for (char c : typed) {
        if (state.afterPrefix) {
            state.afterPrefix = false;
            if (c == 'd' || c == 'D') return true;
            keys += kPrefixKey;
            if (c != kPrefixKey) keys += c;
        } else if (c == kPrefixKey) {
            state.afterPrefix = true;
        } else {
            keys += c;
        }
    }
    return false;
}

int RunConsole(const std::string& path, bool takeOver) {
    if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
        std::fprintf(stderr, "sysop-console: standard input and output must be a terminal\n");
        return 1;
    }
    CatchSignals();
    const int fd = Connect(path);
    if (fd < 0) {
        std::fprintf(stderr,
                     "sysop-console: cannot attach to %s: %s (is a door running with "
                     "TAVRIN_ATTACH=%s?)\n",
                     path.c_str(), std::strerror(errno), path.c_str());
        return 1;
    }
    std::string hello;
    AppendMessage(hello, MessageType::kHello, HelloPayload(takeOver ? kTakeOver : 0));
    MessageReader reader;
    std::vector<Message> first;
    if (!posix::WriteAll(fd, hello) ||
        !ReadMessages(fd, reader, first, Steady::now() + kFirstScreenWait)) {
        Say(path, "did not answer");
        ::close(fd);
        return 1;
    }
    // ReadMessages succeeded, so there is at least one message. The first one decides: a refusal,
    // or the screen to start with.
    const Message& answer = first.front();
    if (answer.type == MessageType::kRefused) {
        std::fprintf(stderr, "sysop-console: %s: %s\n", path.c_str(), answer.payload.c_str());
        ::close(fd);
        return 1;
    }
    // The door's screen is applied to this process's own emulated memory and video, which
    // therefore start from a known state.
    memory::Clear();
    video::Reset();
    if (answer.type != MessageType::kScreen || !ApplyScreen(answer.payload)) {
        Say(path, "sent no screen this console can show");
        ::close(fd);
        return 1;
    }

    // The hint stays on the normal screen, where the terminal comes back to.
    std::printf("sysop-console: attached to %s. Ctrl-] d detaches; Ctrl-] Ctrl-] types Ctrl-].\n",
                path.c_str());
    std::fflush(stdout);
    terminal::Open(STDIN_FILENO, STDOUT_FILENO);
    terminal::Present();
    // `answer` refers into this vector and must not be used from here on.
    first.erase(first.begin());
    Session session(fd, std::move(reader), std::move(first));
    const Outcome outcome = session.Run();
    // The terminal goes back to normal before the closing message is printed.
    terminal::Restore();
    ::close(fd);

    switch (outcome.end) {
        case End::kExit:
            std::printf("sysop-console: the door ended with exit code %d.\n", outcome.exitCode);
            return 0;
        case End::kDetached:
            // The shell's output may have left the cursor in the middle of a line, hence the
            // leading line break.
            if (outcome.inShell)
                std::printf(
                    "\r\nsysop-console: detached from %s; the door's shell goes on running, and "
                    "the next console to attach gets it.\n",
                    path.c_str());
            else
                std::printf("sysop-console: detached from %s; the door goes on running.\n",
                            path.c_str());
            return 0;
        case End::kTakenOver:
            std::printf("sysop-console: another console took over %s.\n", path.c_str());
            return 0;
        case End::kRefused:
            std::fprintf(stderr, "sysop-console: %s: %s\n", path.c_str(), outcome.text.c_str());
            return 1;
        case End::kGone:
            Say(path, "went away without an exit code");
            return 1;
        case End::kSignal:
            // The shell convention for death by a signal: SIGTERM, 15, gives 143.
            return 128 + outcome.exitCode;
        case End::kTerminalGone:
            return 1;
    }
    return 1;
}

}  // namespace pc::attach
