// Bytes through the kit's local ANSI emulation onto the emulated screen, then the sysop
// terminal's renderer drawing that screen, a frame at a time. What the renderer sends is read
// back by a small model of the terminal that knows only the renderer's own sequences (CUP,
// CUF, ED 2, SGR 0;..., DECTCEM, DECSCUSR) and CP437 glyphs as UTF-8: any other escape
// sequence or control byte is a failure, and after every frame the model's cells and cursor
// must be the screen's.
//
// Input: an options byte (bit 0: monochrome adapter; bits 1-2: 25, 43 or 50 rows; bits 3-5:
// the terminal's size), a byte giving how many input bytes go into each frame (0: one frame
// at the end; at most 64 frames in all), then the bytes for the local screen.
#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "kit/console/local_screen.h"
#include "pc/terminal/render.h"
#include "pc/video/cp437.h"
#include "pc/video/video.h"

namespace {

namespace video = pc::video;

struct Size {
    int rows, columns;
};
// A PC's own size, common terminals, and ones smaller and larger than the screen.
constexpr std::size_t kMostFrames = 64;
constexpr Size kTerminalSizes[] = {{25, 80}, {24, 80}, {50, 132}, {43, 80},
                                   {10, 40}, {1, 1},   {60, 79},  {25, 81}};

// What the terminal shows, as far as the renderer's output tells.
struct Model {
    struct Cell {
        std::string glyph;  // UTF-8; empty: blank after a clear, never drawn
        std::string sgr;    // the SGR in effect when it was drawn
    };
    int rows = 0, columns = 0;
    std::vector<Cell> cells;
    int row = 0, column = 0;
    bool known = false;  // the cursor's place is known (not after a glyph in the last column)
    std::string sgr;     // empty: unknown
    int shown = -1;
    int shape = -1;

    Model(int r, int c) : rows(r), columns(c), cells(static_cast<std::size_t>(r * c)) {}
};

const std::set<std::string>& Glyphs() {
    static const std::set<std::string> glyphs = [] {
        std::set<std::string> s;
        for (int ch = 0; ch < 256; ++ch)
            s.insert(std::string(video::Cp437ToUtf8(static_cast<std::uint8_t>(ch))));
        return s;
    }();
    return glyphs;
}

bool Digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

int Number(std::string_view s) {
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
}

// One CSI sequence of the renderer: its parameters and final byte.
void Sequence(Model& m, std::string_view params, char final) {
    const std::string whole = "\x1b[" + std::string(params) + final;
    switch (final) {
        case 'H': {  // CUP: "", "r" or "r;c", 1-based
            int r = 1, c = 1;
            if (!params.empty()) {
                const std::size_t semi = params.find(';');
                const std::string_view rs = params.substr(0, semi);
                fuzz::Check(Digits(rs), "malformed CUP");
                r = Number(rs);
                if (semi != std::string_view::npos) {
                    fuzz::Check(Digits(params.substr(semi + 1)), "malformed CUP");
                    c = Number(params.substr(semi + 1));
                }
            }
            fuzz::Check(r >= 1 && r <= m.rows && c >= 1 && c <= m.columns,
                        "CUP outside the terminal");
            m.row = r - 1;
            m.column = c - 1;
            m.known = true;
            return;
        }
        case 'C': {  // CUF: "" or "n"
            fuzz::Check(params.empty() || Digits(params), "malformed CUF");
            const int n = params.empty() ? 1 : Number(params);
            fuzz::Check(m.known, "CUF from an unknown place");
            fuzz::Check(n >= 1 && m.column + n < m.columns, "CUF past the right edge");
            m.column += n;
            return;
        }
        case 'J':
            fuzz::Check(params == "2", "ED other than 2");
            for (Model::Cell& cell : m.cells) cell = Model::Cell{};
            return;
        case 'm':
            fuzz::Check(params == "0" || params.starts_with("0;"), "SGR not from 0");
            for (char c : params) fuzz::Check((c >= '0' && c <= '9') || c == ';', "SGR bytes");
            m.sgr = whole;
            return;
        case 'h':
        case 'l':
            fuzz::Check(params == "?25", "a mode other than DECTCEM");
            m.shown = final == 'h' ? 1 : 0;
            return;
        default:
            fuzz::Fail("a sequence the renderer does not send: " + whole);
    }
}

// Reads one frame of the renderer's output into the model.
void Apply(Model& m, std::string_view out) {
    std::size_t i = 0;
    while (i < out.size()) {
        const auto b = static_cast<std::uint8_t>(out[i]);
        if (b == 0x1B) {
            fuzz::Check(i + 1 < out.size() && out[i + 1] == '[', "ESC without CSI");
            std::size_t j = i + 2;
            while (j < out.size() &&
                   ((out[j] >= '0' && out[j] <= '9') || out[j] == ';' || out[j] == '?'))
                ++j;
            if (j + 1 < out.size() && out[j] == ' ' && out[j + 1] == 'q') {  // DECSCUSR
                const std::string_view p = out.substr(i + 2, j - i - 2);
                fuzz::Check(p == "2" || p == "4", "a cursor shape the renderer does not use");
                m.shape = Number(p);
                i = j + 2;
                continue;
            }
            fuzz::Check(j < out.size(), "unfinished sequence");
            Sequence(m, out.substr(i + 2, j - i - 2), out[j]);
            i = j + 1;
            continue;
        }
        fuzz::Check(b >= 0x20 && b != 0x7F && !(b >= 0x80 && b < 0xC0),
                    "a control byte or a stray UTF-8 continuation");
        const std::size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        fuzz::Check(i + length <= out.size(), "a glyph cut off");
        const std::string glyph(out.substr(i, length));
        fuzz::Check(Glyphs().count(glyph) == 1, "a character that is no CP437 glyph");
        fuzz::Check(m.known, "a glyph at an unknown place (xterm would wrap)");
        fuzz::Check(!m.sgr.empty(), "a glyph before any SGR");
        m.cells[static_cast<std::size_t>(m.row * m.columns + m.column)] = {glyph, m.sgr};
        if (m.column + 1 < m.columns)
            ++m.column;
        else
            m.known = false;  // xterm's pending wrap
        i += length;
    }
}

// The renderer's SGR of each attribute, made once.
const std::string& Sgr(std::uint8_t attr, bool mono) {
    static const auto table = [] {
        std::array<std::string, 512> t;
        for (int i = 0; i < 512; ++i)
            pc::terminal::AppendSgr(t[static_cast<std::size_t>(i)], static_cast<std::uint8_t>(i),
                                    i >= 256);
        return t;
    }();
    return table[attr + (mono ? 256u : 0u)];
}

// What a terminal smaller than the screen shows in its bottom-right corner, cut to its width.
std::string Notice(const Model& m) {
    if (m.rows >= video::Rows() && m.columns >= video::kColumns) return "";
    const std::string text = "screen 80x" + std::to_string(video::Rows()) + ", terminal " +
                             std::to_string(m.columns) + "x" + std::to_string(m.rows);
    return text.substr(0, static_cast<std::size_t>(m.columns));
}

// The model must show what the screen holds, where the terminal has room for it, and the
// notice of a terminal too small over the cells it covers. Left out of the fuzzer's coverage:
// its compares, cell by cell, would cost more than all the rest.
[[clang::no_sanitize("coverage"), gnu::noinline]] void Compare(const Model& m) {
    const bool mono = video::Mode() == video::kModeMonoText;
    const int rows = std::min(video::Rows(), m.rows);
    const int columns = std::min(video::kColumns, m.columns);
    const std::string notice = Notice(m);
    const int noticeColumn = m.columns - static_cast<int>(notice.size());
    auto covered = [&](int c, int r) {
        return !notice.empty() && r == m.rows - 1 && c >= noticeColumn;
    };
    for (std::size_t i = 0; i < notice.size(); ++i) {
        const Model::Cell& shown =
            m.cells[static_cast<std::size_t>((m.rows - 1) * m.columns + noticeColumn) + i];
        fuzz::Check(shown.glyph == std::string(1, notice[i]), "the notice shows another glyph");
        fuzz::Check(shown.sgr == Sgr(mono ? 0x70 : 0x4F, mono), "the notice's attribute");
    }
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            if (covered(c, r)) continue;
            const video::Cell cell = video::CellAt(c, r);
            const Model::Cell& shown = m.cells[static_cast<std::size_t>(r * m.columns + c)];
            fuzz::Check(shown.glyph == video::Cp437ToUtf8(cell.ch), "a cell shows another glyph");
            fuzz::Check(shown.sgr == Sgr(cell.attr, mono), "a cell shows another attribute");
        }
    }
    const bool inside = video::CursorColumn() < columns && video::CursorRow() < rows &&
                        !covered(video::CursorColumn(), video::CursorRow());
    const bool visible = video::CursorVisible() && inside;
    fuzz::Check(m.shown == (visible ? 1 : 0), "cursor visibility");
    if (visible) {
        fuzz::Check(m.known && m.row == video::CursorRow() && m.column == video::CursorColumn(),
                    "cursor place");
        fuzz::Check(m.shape == ((video::CursorStart() & 0x1F) <= 3 ? 2 : 4), "cursor shape");
    }
}

void Frame(pc::terminal::TerminalView& view, Model& model) {
    std::string out;
    pc::terminal::RenderFrame(view, out);
    Apply(model, out);
    Compare(model);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t options = data[0];
    const std::size_t perFrame = data[1];
    const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
    const Size terminal = kTerminalSizes[(options >> 3) & 7];
    constexpr int kRows[] = {25, 43, 50, 25};

    fuzz::PowerOn(options & 1);
    video::SetRows(kRows[(options >> 1) & 3]);
    pc::terminal::TerminalView view;
    view.rows = terminal.rows;
    view.columns = terminal.columns;
    Model model(terminal.rows, terminal.columns);
    Frame(view, model);
    fuzz::RunProgram([&] {
        // At most kMostFrames frames: each compares the whole screen.
        const std::size_t step =
            perFrame == 0 ? bytes.size()
                          : std::max<std::size_t>(perFrame, bytes.size() / kMostFrames + 1);
        for (std::size_t at = 0; at < bytes.size(); at += step) {
            kit::LocalWrite(bytes.substr(at, step));
            Frame(view, model);
        }
    });
    Frame(view, model);
    pc::machine::PowerOff();
    return 0;
}
