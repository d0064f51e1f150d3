#include "pc/terminal/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "pc/memory/memory.h"
#include "pc/terminal/render.h"
#include "pc/video/cp437.h"
#include "pc/video/video.h"

namespace pc::terminal {
namespace {

// A small xterm: understands exactly the sequences the renderer may send and reports anything
// else (a raw control byte, an unknown sequence, a glyph that would wrap or fall off).
struct MiniTerm {
    struct Cell {
        std::string glyph = " ";
        std::string sgr;
    };
    int rows, columns;
    std::vector<Cell> grid;
    int x = 0, y = 0;
    bool wrapPending = false;
    std::string sgr;
    bool cursorShown = true;
    int shape = 0;
    bool alternate = false;
    int bells = 0;
    std::string error;

    MiniTerm(int r, int c) : rows(r), columns(c), grid(static_cast<std::size_t>(r * c)) {}

    Cell& At(int col, int row) { return grid[static_cast<std::size_t>(row * columns + col)]; }

    void Feed(std::string_view s) {
        for (std::size_t i = 0; i < s.size() && error.empty();) {
            unsigned char b = static_cast<unsigned char>(s[i]);
            if (b == 0x1B) {
                i = Sequence(s, i);
            } else if (b == 0x07) {
                ++bells;
                ++i;
            } else if (b < 0x20 || b == 0x7F) {
                error = "raw control byte " + std::to_string(b);
            } else {
                std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
                Glyph(std::string(s.substr(i, len)));
                i += len;
            }
        }
    }

    std::size_t Sequence(std::string_view s, std::size_t i) {
        if (i + 1 >= s.size() || s[i + 1] != '[') {
            error = "ESC not starting a CSI";
            return s.size();
        }
        std::size_t j = i + 2;
        while (j < s.size() && s[j] >= 0x20 && s[j] <= 0x3F) ++j;
        if (j >= s.size()) {
            error = "unterminated CSI";
            return s.size();
        }
        std::string params(s.substr(i + 2, j - i - 2));
        char finalByte = s[j];
        auto num = [&](std::size_t k, int def) {
            std::vector<int> v;
            std::size_t p = 0;
            while (p <= params.size()) {
                std::size_t q = params.find(';', p);
                if (q == std::string::npos) q = params.size();
                v.push_back(q > p ? std::stoi(params.substr(p, q - p)) : def);
                p = q + 1;
            }
            return k < v.size() ? v[k] : def;
        };
        if (finalByte == 'H') {
            y = num(0, 1) - 1;
            x = num(1, 1) - 1;
            if (y < 0 || y >= rows || x < 0 || x >= columns) error = "CUP off the terminal";
            wrapPending = false;
        } else if (finalByte == 'C') {
            x += num(0, 1);
            if (x >= columns) error = "CUF off the terminal";
            wrapPending = false;
        } else if (finalByte == 'm') {
            sgr = params;
        } else if (finalByte == 'J' && params == "2") {
            for (Cell& c : grid) c = Cell{" ", sgr};
        } else if ((finalByte == 'h' || finalByte == 'l') && params == "?25") {
            cursorShown = finalByte == 'h';
        } else if ((finalByte == 'h' || finalByte == 'l') && params == "?1049") {
            alternate = finalByte == 'h';
        } else if (finalByte == 'q' && params.size() == 2 && params[1] == ' ') {
            shape = params[0] - '0';
        } else {
            error = "unexpected CSI " + params + finalByte;
        }
        return j + 1;
    }

    void Glyph(const std::string& g) {
        if (wrapPending || x >= columns || y >= rows) {
            error = "glyph would wrap or fall off: " + g;
            return;
        }
        At(x, y) = Cell{g, sgr};
        if (x == columns - 1)
            wrapPending = true;
        else
            ++x;
    }
};

std::string SgrOf(std::uint8_t attr, bool mono) {
    std::string s;
    AppendSgr(s, attr, mono);
    return s;
}

// What a terminal smaller than the screen shows in its bottom-right corner, cut to its width.
std::string NoticeFor(const MiniTerm& term) {
    if (term.rows >= video::Rows() && term.columns >= video::kColumns) return "";
    const std::string text = "screen 80x" + std::to_string(video::Rows()) + ", terminal " +
                             std::to_string(term.columns) + "x" + std::to_string(term.rows);
    return text.substr(0, static_cast<std::size_t>(term.columns));
}

bool UnderNotice(const MiniTerm& term, int col, int row) {
    const std::string notice = NoticeFor(term);
    return !notice.empty() && row == term.rows - 1 &&
           col >= term.columns - static_cast<int>(notice.size());
}

// Every visible cell on the model shows the screen's glyph in its attribute's SGR, but those
// under the notice of a terminal smaller than the screen, which show the notice.
void ExpectShows(MiniTerm& term) {
    ASSERT_EQ(term.error, "");
    const bool mono = video::Mode() == video::kModeMonoText;
    const std::string notice = NoticeFor(term);
    for (std::size_t i = 0; i < notice.size(); ++i) {
        const MiniTerm::Cell& shown =
            term.At(term.columns - static_cast<int>(notice.size() - i), term.rows - 1);
        ASSERT_EQ(shown.glyph, std::string(1, notice[i])) << "notice \"" << notice << "\"";
        ASSERT_EQ(shown.sgr, mono ? "0;30;47" : "0;97;41") << "notice \"" << notice << "\"";
    }
    for (int row = 0; row < std::min(term.rows, video::Rows()); ++row)
        for (int col = 0; col < std::min(term.columns, video::kColumns); ++col) {
            if (UnderNotice(term, col, row)) continue;
            video::Cell cell = video::CellAt(col, row);
            std::string sgr = SgrOf(cell.attr, mono);
            ASSERT_EQ(term.At(col, row).glyph, video::Cp437ToUtf8(cell.ch))
                << "at " << col << "," << row;
            ASSERT_EQ(term.At(col, row).sgr, sgr.substr(2, sgr.size() - 3))
                << "at " << col << "," << row;
        }
}

class TerminalRender : public ::testing::Test {
  protected:
    void SetUp() override {
        memory::Clear();
        video::Reset();
    }
};

TEST_F(TerminalRender, SgrOfAttributes) {
    struct Case {
        std::uint8_t attr;
        bool mono;
        const char* sgr;
    } cases[] = {
        {0x07, false, "\x1b[0;37;40m"},    // light grey on black
        {0x9E, false, "\x1b[0;93;44;5m"},  // yellow on blue, blinking
        {0x4F, false, "\x1b[0;97;41m"},    // white on red
        {0x31, false, "\x1b[0;34;46m"},    // blue on cyan
        {0x62, false, "\x1b[0;32;43m"},    // green on brown
        {0x5C, false, "\x1b[0;91;45m"},    // light red on magenta
        {0x08, false, "\x1b[0;90;40m"},    // dark grey
        {0x07, true, "\x1b[0;37;40m"},     // mono normal
        {0x0F, true, "\x1b[0;97;40m"},     // mono bright
        {0x01, true, "\x1b[0;37;40;4m"},   // mono underline
        {0x70, true, "\x1b[0;30;47m"},     // mono reverse
        {0x00, true, "\x1b[0;30;40m"},     // mono invisible
        {0x87, true, "\x1b[0;37;40;5m"},   // mono blinking
    };
    for (const Case& c : cases)
        EXPECT_EQ(SgrOf(c.attr, c.mono), c.sgr) << std::hex << +c.attr << " mono " << c.mono;
}

TEST_F(TerminalRender, FramesKeepTheTerminalEqualToTheScreen) {
    // Terminals as wide as the screen (pending wrap in the last column), wider, and smaller
    // (clipped both ways).
    struct Size {
        int rows, columns;
    } sizes[] = {{25, 80}, {30, 100}, {20, 60}};
    for (const Size& size : sizes) {
        SCOPED_TRACE(std::to_string(size.columns) + "x" + std::to_string(size.rows));
        memory::Clear();
        video::Reset();
        TerminalView view;
        view.rows = size.rows;
        view.columns = size.columns;
        MiniTerm term(size.rows, size.columns);
        std::uint32_t seed = 12345;
        auto next = [&seed](std::uint32_t n) {
            seed = seed * 1103515245 + 12345;
            return (seed >> 16) % n;
        };
        for (int frame = 0; frame < 60; ++frame) {
            const int changes = frame % 7 == 3 ? 0 : static_cast<int>(next(frame % 5 ? 6 : 300));
            for (int i = 0; i < changes; ++i) {
                video::Cell cell{static_cast<std::uint8_t>(next(256)),
                                 static_cast<std::uint8_t>(next(4) ? 0x1E : next(256))};
                int row = static_cast<int>(next(25));
                int col = static_cast<int>(next(80));
                for (int run = static_cast<int>(next(4)); run >= 0 && col < 80; --run)
                    video::SetCell(col++, row, cell);
            }
            if (frame % 3 == 0)
                video::SetCursorPosition(static_cast<int>(next(80)), static_cast<int>(next(25)));
            if (frame == 20) video::SetRows(50);
            if (frame == 40) video::SetCursorType(0x20, 0);
            if (frame == 45) video::SetCursorType(0, 7);

            std::string out;
            RenderFrame(view, out);
            term.Feed(out);
            ASSERT_NO_FATAL_FAILURE(ExpectShows(term)) << "frame " << frame;
            const int cc = video::CursorColumn(), cr = video::CursorRow();
            const bool inside =
                cc < std::min(80, size.columns) && cr < size.rows && !UnderNotice(term, cc, cr);
            EXPECT_EQ(term.cursorShown, video::CursorVisible() && inside) << "frame " << frame;
            if (term.cursorShown) {
                EXPECT_FALSE(term.wrapPending);
                EXPECT_EQ(term.x, cc) << "frame " << frame;
                EXPECT_EQ(term.y, cr) << "frame " << frame;
                EXPECT_EQ(term.shape, video::CursorStart() <= 3 ? 2 : 4);
            }
            std::string again;
            RenderFrame(view, again);
            EXPECT_EQ(again, "") << "frame " << frame << " drawn twice";
        }
    }
}

// A terminal smaller than the screen, in either way, shows the notice in its bottom-right
// corner; the screen's cells under it are not drawn while it is there, nor is the cursor, and
// the screen itself never holds it. A terminal as large as the screen has none.
TEST_F(TerminalRender, ASmallerTerminalShowsANoticeOverThePicture) {
    const struct {
        int rows, columns, screenRows;
        const char* notice;
    } cases[] = {
        {24, 80, 25, "screen 80x25, terminal 80x24"},
        {25, 79, 25, "screen 80x25, terminal 79x25"},
        {30, 80, 50, "screen 80x50, terminal 80x30"},
        {10, 20, 25, "screen 80x25, termin"},
        {25, 80, 25, ""},
        {60, 132, 50, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.columns) + "x" + std::to_string(c.rows) + " terminal, " +
                     std::to_string(c.screenRows) + " rows");
        memory::Clear();
        video::Reset();
        video::SetRows(c.screenRows);
        for (int row = 0; row < c.screenRows; ++row)
            for (int col = 0; col < 80; ++col) video::SetCell(col, row, {'#', 0x1E});
        TerminalView view;
        view.rows = c.rows;
        view.columns = c.columns;
        MiniTerm term(c.rows, c.columns);
        std::string out;
        RenderFrame(view, out);
        term.Feed(out);
        ASSERT_NO_FATAL_FAILURE(ExpectShows(term));
        EXPECT_EQ(NoticeFor(term), c.notice) << "the notice ExpectShows found";

        // A change under the notice, and the cursor put there.
        const int col = std::min(c.columns, 80) - 1;
        const int row = std::min(c.rows, c.screenRows) - 1;
        video::SetCell(col, row, {'Z', 0x1E});
        video::SetCursorPosition(col, row);
        out.clear();
        RenderFrame(view, out);
        term.Feed(out);
        ASSERT_NO_FATAL_FAILURE(ExpectShows(term));
        EXPECT_EQ(out.find('Z') == std::string::npos, *c.notice != '\0') << out;
        EXPECT_EQ(term.cursorShown, *c.notice == '\0');
        EXPECT_EQ(video::CellAt(col, row).ch, 'Z') << "the notice is no cell of the screen";
    }
}

TEST_F(TerminalRender, UpdatesAreShort) {
    TerminalView view;
    std::string out;
    RenderFrame(view, out);

    // Neighbouring changes in one attribute: one move, one SGR.
    out.clear();
    video::SetCell(10, 5, {'a', 0x1E});
    video::SetCell(11, 5, {'b', 0x1E});
    video::SetCell(13, 5, {'c', 0x1E});
    RenderFrame(view, out);
    EXPECT_EQ(out,
              "\x1b[6;11H\x1b[0;93;44mab\x1b[C"
              "c\x1b[H");

    // A one-cell gap in the current attribute is cheaper redrawn than skipped.
    out.clear();
    video::SetCell(10, 5, {'A', 0x1E});
    video::SetCell(12, 5, {'C', 0x1E});
    RenderFrame(view, out);
    EXPECT_EQ(out, "\x1b[6;11HAbC\x1b[H");

    // The cursor alone moves: just a CUP.
    out.clear();
    video::SetCursorPosition(79, 24);
    RenderFrame(view, out);
    EXPECT_EQ(out, "\x1b[25;80H");
}

// --- On a pseudo-terminal -------------------------------------------------------------

class Terminal : public ::testing::Test {
  protected:
    void SetUp() override {
        memory::Clear();
        video::Reset();
        winsize ws{};
        ws.ws_row = 25;
        ws.ws_col = 80;
        ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
        ASSERT_EQ(::tcgetattr(slave, &before), 0);
    }
    void TearDown() override {
        Restore();
        ::close(master);
        ::close(slave);
    }

    // Everything written to the slave so far: a marker written after it shows where it ends,
    // since a pty delivers in order.
    std::string Drain() {
        static constexpr char kMarker[] = "\x1bP<end>\x1b\\";
        EXPECT_EQ(::write(slave, kMarker, sizeof kMarker - 1),
                  static_cast<ssize_t>(sizeof kMarker - 1));
        std::string got;
        std::size_t end;
        while ((end = got.find(kMarker)) == std::string::npos) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 5000) != 1) {
                ADD_FAILURE() << "no marker from the pty";
                return got;
            }
            char buf[4096];
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got.substr(0, end);
    }

    static bool SameModes(const termios& a, const termios& b) {
        return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
               a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
    }

    int master = -1;
    int slave = -1;
    termios before{};
};

TEST_F(Terminal, NotATerminalIsLeftAlone) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    EXPECT_FALSE(Open(slave, fds[1]));
    EXPECT_FALSE(IsOpen());
    EXPECT_EQ(InputFd(), -1);
    Present();
    char c;
    EXPECT_EQ(::read(fds[0], &c, 1), -1);
    termios now{};
    ::tcgetattr(slave, &now);
    EXPECT_TRUE(SameModes(now, before));
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST_F(Terminal, DrawsChangesOnlyAndPutsEverythingBack) {
    ASSERT_TRUE(Open(slave, slave));
    EXPECT_TRUE(IsOpen());
    EXPECT_EQ(InputFd(), slave);
    termios raw{};
    ::tcgetattr(slave, &raw);
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(raw.c_iflag & (ICRNL | IXON), 0u);
    EXPECT_EQ(raw.c_cc[VMIN], 0);

    MiniTerm term(25, 80);
    Present();
    std::string first = Drain();
    EXPECT_EQ(first.rfind("\x1b[?1049h\x1b[0m\x1b[2J", 0), 0u) << first.substr(0, 20);
    term.Feed(first);
    EXPECT_TRUE(term.alternate);
    ExpectShows(term);

    Present();
    EXPECT_EQ(Drain(), "");

    video::SetCell(10, 5, {'Z', 0x9E});
    Present();
    std::string update = Drain();
    EXPECT_NE(update.find("\x1b[0;93;44;5mZ"), std::string::npos) << update;
    EXPECT_LE(update.size(), 24u) << update;
    term.Feed(update);

    // The byte of ESC on the screen is the picture of ESC on the terminal.
    video::SetCell(11, 5, {0x1B, 0x9E});
    video::SetCell(12, 5, {0x9B, 0x9E});  // CSI in the C1 sense, a cent sign on a PC
    Present();
    update = Drain();
    EXPECT_NE(update.find("\u2190\u00A2"), std::string::npos) << update;
    term.Feed(update);
    ExpectShows(term);

    Restore();
    std::string last = Drain();
    EXPECT_NE(last.find("\x1b[?1049l"), std::string::npos);
    EXPECT_NE(last.find("\x1b[?25h"), std::string::npos);
    EXPECT_NE(last.find("\x1b[0m"), std::string::npos);
    termios after{};
    ::tcgetattr(slave, &after);
    EXPECT_TRUE(SameModes(after, before));
    EXPECT_FALSE(IsOpen());
    EXPECT_EQ(InputFd(), -1);

    Restore();
    video::SetCell(0, 0, {'x', 7});
    Present();
    EXPECT_EQ(Drain(), "") << "wrote after Restore";
}

TEST_F(Terminal, LazyPresentKeepsAFramePace) {
    ASSERT_TRUE(Open(slave, slave));
    video::SetCell(0, 0, {'A', 7});
    Present();
    video::SetCell(1, 0, {'B', 7});
    PresentLazy();  // right after a frame: too soon
    std::string out = Drain();
    EXPECT_NE(out.find('A'), std::string::npos);
    EXPECT_EQ(out.find('B'), std::string::npos);
    ::usleep(40'000);
    PresentLazy();
    EXPECT_NE(Drain().find('B'), std::string::npos);
}

TEST_F(Terminal, ResizeRedrawsClipped) {
    ASSERT_TRUE(Open(slave, slave));
    for (int col = 0; col < 80; ++col) video::SetCell(col, 20, {'#', 0x2F});
    Present();
    Drain();

    winsize ws{};
    ws.ws_row = 10;
    ws.ws_col = 40;
    ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &ws), 0);
    ::raise(SIGWINCH);
    Present();
    std::string redraw = Drain();
    EXPECT_NE(redraw.find("\x1b[2J"), std::string::npos);
    EXPECT_EQ(redraw.find('#'), std::string::npos) << "row 21 is below a 10-row terminal";
    MiniTerm term(10, 40);
    term.Feed(redraw);
    ExpectShows(term);
}

// A 50-row screen on a 30-row terminal: the top 30 rows are drawn, the rest is cut off, and
// neither a glyph in the bottom-right corner nor the cursor below the terminal's last row
// moves or scrolls it.
TEST_F(Terminal, TallScreenOnAShorterTerminalIsCutOff) {
    winsize ws{};
    ws.ws_row = 30;
    ws.ws_col = 80;
    ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &ws), 0);
    ASSERT_TRUE(Open(slave, slave));
    video::SetRows(50);
    for (int row = 0; row < 50; ++row)
        for (int col = 0; col < 80; ++col)
            video::SetCell(col, row, {static_cast<std::uint8_t>('A' + row % 26), 0x1E});
    MiniTerm term(30, 80);

    const struct {
        int column, row;
    } cursors[] = {{10, 40}, {79, 29}, {0, 49}, {5, 29}, {79, 30}, {0, 0}};
    for (const auto& c : cursors) {
        SCOPED_TRACE(std::to_string(c.column) + "," + std::to_string(c.row));
        video::SetCursorPosition(c.column, c.row);
        video::SetCell(79, 29, {'!', 0x4F});  // the terminal's bottom-right corner
        video::SetCell(79, 49, {'#', 0x4F});  // the screen's
        Present();
        std::string out = Drain();
        EXPECT_EQ(out.find('#'), std::string::npos) << "row 50 is below the terminal";
        term.Feed(out);
        ASSERT_NO_FATAL_FAILURE(ExpectShows(term));
        EXPECT_EQ(term.cursorShown,
                  c.column < 80 && c.row < 30 && !UnderNotice(term, c.column, c.row));
        if (term.cursorShown) {
            EXPECT_FALSE(term.wrapPending);
            EXPECT_EQ(term.x, c.column);
            EXPECT_EQ(term.y, c.row);
        }
        video::SetCell(79, 29, {'A', 0x1E});
        video::SetCell(79, 49, {'A', 0x1E});
    }
    EXPECT_EQ(term.At(0, 29).glyph, "D") << "row 30 is the last one shown";
}

// The bell is a BEL after a whole frame of what the screen shows, never inside one.
TEST_F(Terminal, BellFollowsAFrame) {
    ASSERT_TRUE(Open(slave, slave));
    MiniTerm term(25, 80);
    video::SetCell(3, 3, {'x', 0x1E});
    Bell();
    std::string out = Drain();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.rfind("\x1b[?1049h", 0), 0u) << "the first frame enters the alternate screen";
    EXPECT_EQ(out.back(), '\a') << out;
    term.Feed(out);
    ASSERT_NO_FATAL_FAILURE(ExpectShows(term));
    EXPECT_EQ(term.bells, 1);

    Bell();
    out = Drain();
    EXPECT_EQ(out, "\a") << "nothing else changed";
    term.Feed(out);
    video::SetCell(4, 3, {'y', 0x1E});
    video::SetCursorPosition(20, 10);
    Bell();
    out = Drain();
    term.Feed(out);
    ASSERT_NO_FATAL_FAILURE(ExpectShows(term));
    EXPECT_EQ(term.bells, 3);
    EXPECT_EQ(out.back(), '\a') << out;
    Present();
    EXPECT_EQ(Drain(), "") << "no bell is left over";
    Restore();
    Bell();
    EXPECT_EQ(Drain().find('\a'), std::string::npos) << "rang after Restore";
}

TEST_F(Terminal, CrashPutsTheTerminalBack) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        if (Open(slave, slave)) Present();
        std::abort();
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
    std::string out = Drain();
    EXPECT_NE(out.find("\x1b[?1049h"), std::string::npos);
    EXPECT_NE(out.find("\x1b[?1049l"), std::string::npos);
    termios after{};
    ::tcgetattr(slave, &after);
    EXPECT_TRUE(SameModes(after, before));
}

}  // namespace
}  // namespace pc::terminal
