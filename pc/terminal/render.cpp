#include "pc/terminal/render.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "pc/video/cp437.h"

namespace pc::terminal {
namespace {

// PC colour order (black, blue, green, cyan, red, magenta, brown, light grey) to ANSI's
// (black, red, green, yellow, blue, magenta, cyan, white).
constexpr char kAnsiDigit[] = "04261537";

void AppendNumber(std::string& out, int value) {
    char digits[12];
    auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

int SgrKey(std::uint8_t attr, bool mono) {
    return attr | (mono ? 0x100 : 0);
}

void AppendCursorPosition(std::string& out, int column, int row) {
    out += "\x1b[";
    if (row > 0 || column > 0) AppendNumber(out, row + 1);
    if (column > 0) {
        out += ';';
        AppendNumber(out, column + 1);
    }
    out += 'H';
}

// Moves the terminal's cursor to a cell by the cheapest means: nothing, redrawing the few
// unchanged cells in between when they are in the current SGR, CUF along the row, or CUP.
void MoveTo(TerminalView& view, std::string& out, int column, int row, bool mono) {
    if (view.cursorRow == row && view.cursorColumn == column) return;
    if (view.cursorRow == row && view.cursorColumn >= 0 && view.cursorColumn < column) {
        const int gap = column - view.cursorColumn;
        std::string forward = "\x1b[";
        if (gap > 1) AppendNumber(forward, gap);
        forward += 'C';
        std::size_t fillBytes = 0;
        bool fill = true;
        for (int col = view.cursorColumn; col < column && fill; ++col) {
            const video::Cell& cell = view.cells[row * video::kColumns + col];
            fillBytes += video::Cp437ToUtf8(cell.ch).size();
            fill = SgrKey(cell.attr, mono) == view.sgr && fillBytes <= forward.size();
        }
        if (fill) {
            for (int col = view.cursorColumn; col < column; ++col)
                out += video::Cp437ToUtf8(view.cells[row * video::kColumns + col].ch);
        } else {
            out += forward;
        }
    } else {
        AppendCursorPosition(out, column, row);
    }
    view.cursorColumn = column;
    view.cursorRow = row;
}

// A terminal smaller than the screen shows the screen's top-left part. This notice in its
// bottom-right corner says how much is missing; it is the renderer's own, drawn over the
// picture, and no cell of the screen.
struct SizeNotice {
    int row = -1;
    int column = 0;
    std::string text;  // empty: the terminal shows the whole screen

    bool Covers(int col, int r) const { return r == row && col >= column; }
};

SizeNotice SizeNoticeFor(const TerminalView& view, int screenRows) {
    SizeNotice notice;
    if (view.rows >= screenRows && view.columns >= video::kColumns) return notice;
    notice.text = "screen " + std::to_string(video::kColumns) + "x" + std::to_string(screenRows) +
                  ", terminal " + std::to_string(view.columns) + "x" + std::to_string(view.rows);
    if (static_cast<int>(notice.text.size()) > view.columns)
        notice.text.resize(static_cast<std::size_t>(view.columns));
    notice.row = view.rows - 1;
    notice.column = view.columns - static_cast<int>(notice.text.size());
    return notice;
}

// Bright white on red, or reverse on the monochrome adapter: apart from anything a screen
// holds in that corner.
constexpr std::uint8_t kNoticeAttr = 0x4F;
constexpr std::uint8_t kMonoNoticeAttr = 0x70;

}  // namespace

void AppendSgr(std::string& out, std::uint8_t attr, bool mono) {
    const int fg = attr & 0x0F;
    const int bg = (attr >> 4) & 0x07;
    out += "\x1b[0;";
    if (!mono) {
        AppendNumber(out, (fg < 8 ? 30 : 90) + (kAnsiDigit[fg & 7] - '0'));
        out += ';';
        AppendNumber(out, 40 + (kAnsiDigit[bg] - '0'));
    } else if ((fg & 7) == 0) {
        // The monochrome adapter shows foreground 0 as reverse on background 7 and as
        // nothing (black on black) otherwise.
        out += bg == 7 ? "30;47" : "30;40";
    } else {
        out += fg & 8 ? "97;40" : "37;40";
        if ((fg & 7) == 1 && bg == 0) out += ";4";  // foreground 1: underlined
    }
    if (attr & 0x80) out += ";5";
    out += 'm';
}

void RenderFrame(TerminalView& view, std::string& out) {
    const int screenRows = std::min(video::Rows(), kMaxScreenRows);
    const bool mono = video::Mode() == video::kModeMonoText;
    if (view.screenRows != screenRows || view.mono != mono) view.valid = false;
    const bool full = !view.valid;
    if (full) {
        out += "\x1b[0m\x1b[2J";
        view.sgr = -1;
        view.cursorColumn = view.cursorRow = -1;
    }

    // Clipped, never wrapped: a glyph in the terminal's last column leaves xterm's cursor in
    // its pending-wrap state, so its place is unknown until the next CUP; no newline is ever
    // sent, so writing the bottom-right cell does not scroll.
    const int rows = std::min(screenRows, view.rows);
    const int columns = std::min(video::kColumns, view.columns);
    const SizeNotice notice = SizeNoticeFor(view, screenRows);
    for (int row = 0; row < rows; ++row) {
        for (int col = 0; col < columns; ++col) {
            if (notice.Covers(col, row)) continue;
            const video::Cell cell = video::CellAt(col, row);
            video::Cell& shown = view.cells[row * video::kColumns + col];
            if (!full && cell == shown) continue;
            MoveTo(view, out, col, row, mono);
            if (SgrKey(cell.attr, mono) != view.sgr) {
                AppendSgr(out, cell.attr, mono);
                view.sgr = SgrKey(cell.attr, mono);
            }
            out += video::Cp437ToUtf8(cell.ch);
            shown = cell;
            if (col + 1 < view.columns) {
                view.cursorColumn = col + 1;
            } else {
                view.cursorColumn = view.cursorRow = -1;
            }
        }
    }
    // A change of either size makes a full frame, so the notice is drawn with those only.
    if (full && !notice.text.empty()) {
        AppendCursorPosition(out, notice.column, notice.row);
        AppendSgr(out, mono ? kMonoNoticeAttr : kNoticeAttr, mono);
        out += notice.text;
        view.sgr = -1;
        view.cursorColumn = view.cursorRow = -1;  // in the last column: pending wrap
    }
    view.valid = true;
    view.screenRows = screenRows;
    view.mono = mono;

    const int cursorColumn = video::CursorColumn();
    const int cursorRow = video::CursorRow();
    const bool inside =
        cursorColumn < columns && cursorRow < rows && !notice.Covers(cursorColumn, cursorRow);
    if (inside) MoveTo(view, out, cursorColumn, cursorRow, mono);
    const int shown = video::CursorVisible() && inside ? 1 : 0;
    if (shown) {
        // A cursor starting in the top lines of the cell is a block; the BIOS default
        // (lines 6-7 in colour, 11-12 on mono) an underline.
        const int shape = (video::CursorStart() & 0x1F) <= 3 ? 2 : 4;
        if (shape != view.cursorShape) {
            out += "\x1b[";
            AppendNumber(out, shape);
            out += " q";
            view.cursorShape = shape;
        }
    }
    if (shown != view.cursorShown) {
        out += shown ? "\x1b[?25h" : "\x1b[?25l";
        view.cursorShown = shown;
    }
}

}  // namespace pc::terminal
