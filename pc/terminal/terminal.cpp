// The sysop's terminal is assumed to be xterm-compatible and UTF-8: the alternate screen
// (mode 1049), CUP/CUF/ED/SGR from ECMA-48, DECTCEM and DECSCUSR for the cursor, 16 colours
// (SGR 90-97 for the bright ones) and one-column glyphs. Everything drawn comes from
// RenderFrame, which turns cells into glyphs, so no byte of a cell reaches it as a control;
// the one control sent of its own is the BEL that Bell puts after a frame.
#include "pc/terminal/terminal.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iterator>

#include "pc/posix/crash_restore.h"
#include "pc/posix/posix.h"
#include "pc/terminal/render.h"
#include "pc/video/video.h"

namespace pc::terminal {
namespace {

constexpr long long kFrameIntervalNs = 30'000'000;  // about 33 frames a second

static_assert(std::atomic<bool>::is_always_lock_free, "read from signal handlers");

// What Restore needs, written before g_open is set and only read after it is taken back, so
// that a signal handler on any thread sees it whole.
int g_inFd = -1;
int g_outFd = -1;
bool g_haveTermios = false;
termios g_savedTermios{};
std::atomic<bool> g_open{false};
std::atomic<bool> g_shapeSet{false};  // DECSCUSR was sent: put back the user's shape

// The renderer's side, used only by the program's own thread.
TerminalView g_view;
std::string g_frame;
std::uint64_t g_drawnGeneration = 0;
long long g_lastDrawNs = 0;
bool g_gone = false;                 // the terminal went away (EIO, EPIPE): draw no more
bool g_suspended = false;            // another program has the terminal
bool g_bellPending = false;          // the next frame ends with a BEL
std::atomic<bool> g_entered{false};  // the alternate screen is shown
std::atomic<bool> g_resized{false};

long long NowNs() {
    return posix::CoarseMonotonicNs();
}

void QuerySize() {
    winsize ws{};
    if (::ioctl(g_outFd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
        g_view.rows = ws.ws_row;
        g_view.columns = ws.ws_col;
    } else {
        g_view.rows = 25;  // size unknown: assume the PC's own
        g_view.columns = video::kColumns;
    }
}

void OnResize(int) {
    g_resized.store(true);
}

void InstallHandlers() {
    posix::AddRestorer(Restore);
    struct sigaction resize {};
    resize.sa_handler = OnResize;
    sigemptyset(&resize.sa_mask);
    resize.sa_flags = SA_RESTART;
    ::sigaction(SIGWINCH, &resize, nullptr);
}

// Raw input: every key as typed (Ctrl-C, Ctrl-S, Ctrl-Z included, no echo, no line editing,
// CR not turned into LF), reads returning at once with what is there.
termios RawModes(termios t) {
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    t.c_cflag |= CS8;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    return t;
}

}  // namespace

bool Open(int inFd, int outFd) {
    if (outFd < 0 || !::isatty(outFd)) return false;
    if (g_open.load()) Restore();

    g_inFd = inFd;
    g_outFd = outFd;
    g_haveTermios = inFd >= 0 && ::isatty(inFd) && ::tcgetattr(inFd, &g_savedTermios) == 0;
    g_shapeSet.store(false);
    g_view = TerminalView{};
    g_drawnGeneration = 0;
    g_lastDrawNs = 0;
    g_gone = false;
    g_suspended = false;
    g_bellPending = false;
    g_resized.store(false);
    InstallHandlers();
    QuerySize();
    g_open.store(true);

    if (g_haveTermios) {
        termios raw = RawModes(g_savedTermios);
        ::tcsetattr(inFd, TCSANOW, &raw);
    }
    g_entered = false;  // the alternate screen is entered by the first frame
    return true;
}

bool HasDrawn() {
    return g_open.load() && g_entered;
}

bool IsOpen() {
    return g_open.load();
}

void Restore() {
    if (!g_open.exchange(false)) return;
    static constexpr char kShape[] = "\x1b[0 q";
    static constexpr char kLeave[] = "\x1b[0m\x1b[?25h\x1b[?1049l";
    if (g_shapeSet.load()) posix::WriteAll(g_outFd, {kShape, sizeof kShape - 1});
    if (g_entered) posix::WriteAll(g_outFd, {kLeave, sizeof kLeave - 1});
    if (g_haveTermios) ::tcsetattr(g_inFd, TCSANOW, &g_savedTermios);
}

int OutputFd() {
    return g_open.load() ? g_outFd : -1;
}

int InputFd() {
    return g_open.load() ? g_inFd : -1;
}

void Suspend(bool relay) {
    if (!g_open.load() || g_suspended) return;
    static constexpr char kShape[] = "\x1b[0 q";
    static constexpr char kLeave[] = "\x1b[0m\x1b[?25h\x1b[?1049l";
    if (g_entered) Present();
    if (g_shapeSet.load()) posix::WriteAll(g_outFd, {kShape, sizeof kShape - 1});
    if (g_entered) posix::WriteAll(g_outFd, {kLeave, sizeof kLeave - 1});
    if (g_haveTermios) {
        termios modes = g_savedTermios;
        if (relay) {
            modes = RawModes(g_savedTermios);
            modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        }
        ::tcsetattr(g_inFd, TCSANOW, &modes);
    }
    g_shapeSet.store(false);
    g_entered = false;
    g_suspended = true;
}

void Resume() {
    if (!g_open.load() || !g_suspended) return;
    g_suspended = false;
    if (g_haveTermios) {
        termios raw = RawModes(g_savedTermios);
        ::tcsetattr(g_inFd, TCSANOW, &raw);
    }
    // The other program may have changed anything on the terminal: everything is drawn anew,
    // on the alternate screen entered again.
    g_entered = false;
    g_view.valid = false;
    g_resized.store(true);
    Present();
}

void Present() {
    if (!g_open.load() || g_gone || g_suspended) return;
    if (g_resized.exchange(false)) {
        QuerySize();
        g_view.valid = false;
    }
    if (!g_bellPending && g_view.valid && video::Generation() == g_drawnGeneration) return;
    g_frame.clear();
    RenderFrame(g_view, g_frame);
    g_drawnGeneration = video::Generation();
    if (g_bellPending) {
        g_frame += '\a';
        g_bellPending = false;
    }
    if (g_frame.empty()) return;
    if (!g_entered) {
        static constexpr char kEnter[] = "\x1b[?1049h";
        g_frame.insert(0, kEnter, sizeof kEnter - 1);
        g_entered = true;
    }
    if (g_view.cursorShape >= 0) g_shapeSet.store(true);
    if (!posix::WriteAll(g_outFd, g_frame)) g_gone = true;
    g_lastDrawNs = NowNs();
}

void Bell() {
    if (!g_open.load() || g_gone) return;
    g_bellPending = true;
    Present();
}

bool FrameDue() {
    return g_open.load() && !g_gone && NowNs() - g_lastDrawNs >= kFrameIntervalNs;
}

void PresentLazy() {
    if (FrameDue()) Present();
}

}  // namespace pc::terminal
