#include "pc/video/video.h"

#include <algorithm>
#include <cstring>

#include "pc/memory/memory.h"

namespace pc::video {

detail::State detail::g_state;

namespace {

// BIOS data area fields of the video service (segment 0040h).
constexpr std::uint16_t kBda = 0x40;
using detail::kBdaCursorPage0;
using detail::kBdaMode;
constexpr std::uint16_t kBdaColumns = 0x4A;
constexpr std::uint16_t kBdaCursorType = 0x60;  // low byte end line, high byte start line
constexpr std::uint16_t kBdaRowsMinusOne = 0x84;
static_assert(pc::memory::Linear(kBda, 0) == detail::kBdaLinear);

constexpr int kMaxRows = 50;

detail::State& g = detail::g_state;

std::uint16_t VideoSegment() {
    return Mode() == kModeMonoText ? 0xB000 : 0xB800;
}

std::uint8_t* CellBytes(int column, int row) {
    return pc::memory::Bytes() + pc::memory::Linear(VideoSegment(), 0) +
           static_cast<std::size_t>((row * kColumns + column) * 2);
}

void Touch() {
    ++g.generation;
}

// Once a row at most, and out of line: WriteChar keeps only what every character needs.
[[gnu::noinline]] void ScrollUp(const WindowRect& w, std::uint8_t attr) {
    const int cells = w.right - w.left + 1;
    const auto width = static_cast<std::size_t>(cells * 2);
    if (w.left == 1 && w.right == kColumns) {
        // Rows of the whole screen's width lie one after the other: one move for all.
        std::memmove(CellBytes(0, w.top - 1), CellBytes(0, w.top),
                     static_cast<std::size_t>(w.bottom - w.top) * width);
    } else {
        for (int row = w.top - 1; row < w.bottom - 1; ++row)
            std::memmove(CellBytes(w.left - 1, row), CellBytes(w.left - 1, row + 1), width);
    }
    // The new row blank in the attribute, four cells a store.
    const auto blank = static_cast<std::uint16_t>(' ' | (attr << 8));
    const std::uint64_t four = blank * 0x0001000100010001ull;
    std::uint8_t* p = CellBytes(w.left - 1, w.bottom - 1);
    int left = cells;
    for (; left >= 4; left -= 4, p += 8) std::memcpy(p, &four, 8);
    for (; left > 0; --left, p += 2) std::memcpy(p, &blank, 2);
    Touch();
}

}  // namespace

void Reset(Adapter adapter) {
    g.adapter = adapter;
    SetMode(adapter == Adapter::kMono ? kModeMonoText : kModeColourText);
}

Adapter InstalledAdapter() {
    return g.adapter;
}

bool IsEgaOrBetter() {
    return g.adapter == Adapter::kEga || g.adapter == Adapter::kVga;
}

void SetMode(std::uint16_t mode) {
    const auto bios = static_cast<std::uint8_t>(mode & 0xFF);
    if ((mode & ~kFont8x8) != bios || (bios != kModeColourText && bios != kModeMonoText)) return;
    pc::memory::PokeByte(kBda, kBdaMode, bios);
    pc::memory::PokeWord(kBda, kBdaColumns, kColumns);
    pc::memory::PokeByte(kBda, kBdaRowsMinusOne, 24);
    // Every cell of the largest screen blank on white-on-black: one pass over the buffer,
    // which is contiguous in the mode's segment (this runs at every power-on).
    std::uint8_t* cells = CellBytes(0, 0);
    for (int i = 0; i < kMaxRows * kColumns; ++i) {
        cells[2 * i] = ' ';
        cells[2 * i + 1] = 7;
    }
    g.window = WindowRect{1, 1, kColumns, 25};
    g.textAttr = 7;
    SetCursorPosition(0, 0);
    // The BIOS's underline for the mode's character cell: lines 6-7 of the colour modes' 8
    // (also with the 8x8 font), 11-12 of the monochrome adapter's 14.
    if (bios == kModeMonoText)
        SetCursorType(11, 12);
    else
        SetCursorType(6, 7);
    if (mode & kFont8x8) SetRows(g.adapter == Adapter::kVga ? 50 : 43);
    Touch();
}

std::uint8_t Mode() {
    return pc::memory::PeekByte(kBda, kBdaMode);
}

int Rows() {
    return pc::memory::PeekByte(kBda, kBdaRowsMinusOne) + 1;
}

void SetRows(int rows) {
    if (rows != 25 && rows != 43 && rows != 50) return;
    if (rows == 43 && !IsEgaOrBetter()) return;
    if (rows == 50 && g.adapter != Adapter::kVga) return;
    pc::memory::PokeByte(kBda, kBdaRowsMinusOne, static_cast<std::uint8_t>(rows - 1));
    g.window = WindowRect{1, 1, kColumns, static_cast<std::uint8_t>(rows)};
    SetCursorPosition(std::min(CursorColumn(), kColumns - 1), std::min(CursorRow(), rows - 1));
    Touch();
}

Cell CellAt(int column, int row) {
    const std::uint8_t* p = CellBytes(column, row);
    return {p[0], p[1]};
}

void SetCell(int column, int row, Cell cell) {
    std::uint8_t* p = CellBytes(column, row);
    if (p[0] == cell.ch && p[1] == cell.attr) return;
    p[0] = cell.ch;
    p[1] = cell.attr;
    Touch();
}

void SetCursorPosition(int column, int row) {
    pc::memory::PokeWord(kBda, kBdaCursorPage0,
                         static_cast<std::uint16_t>((row << 8) | (column & 0xFF)));
    Touch();
}

int CursorColumn() {
    return pc::memory::PeekByte(kBda, kBdaCursorPage0);
}
int CursorRow() {
    return pc::memory::PeekByte(kBda, kBdaCursorPage0 + 1);
}

void SetCursorType(std::uint8_t start, std::uint8_t end) {
    pc::memory::PokeWord(kBda, kBdaCursorType, static_cast<std::uint16_t>((start << 8) | end));
    Touch();
}

std::uint8_t CursorStart() {
    return pc::memory::PeekByte(kBda, kBdaCursorType + 1);
}
std::uint8_t CursorEnd() {
    return pc::memory::PeekByte(kBda, kBdaCursorType);
}
bool CursorVisible() {
    return (CursorStart() & 0x20) == 0;
}

std::uint64_t Generation() {
    return g.generation;
}

WindowRect Window() {
    return g.window;
}

void SetWindow(int left, int top, int right, int bottom) {
    if (left < 1 || top < 1 || left > right || top > bottom || right > kColumns || bottom > Rows())
        return;
    g.window = WindowRect{static_cast<std::uint8_t>(left), static_cast<std::uint8_t>(top),
                          static_cast<std::uint8_t>(right), static_cast<std::uint8_t>(bottom)};
    GotoXY(1, 1);
}

std::uint8_t TextAttr() {
    return g.textAttr;
}
void SetTextAttr(std::uint8_t attr) {
    g.textAttr = attr;
}

int WhereX() {
    return CursorColumn() - (g.window.left - 1) + 1;
}
int WhereY() {
    return CursorRow() - (g.window.top - 1) + 1;
}

void GotoXY(int x, int y) {
    const WindowRect& w = g.window;
    if (x < 1 || y < 1 || x > w.right - w.left + 1 || y > w.bottom - w.top + 1) return;
    SetCursorPosition(w.left - 1 + x - 1, w.top - 1 + y - 1);
}

// Every case of WriteChar but a character shown with the cursor inside the window and not in
// its last column: CR, LF, BS, the wrap at the right edge, the scroll below the last row.
[[gnu::noinline]] void detail::WriteCharSlow(std::uint8_t ch) {
    const WindowRect& w = g.window;
    std::uint8_t* const bda = pc::memory::Bytes() + pc::memory::Linear(kBda, 0);
    int col = bda[kBdaCursorPage0];
    int row = bda[kBdaCursorPage0 + 1];
    switch (ch) {
        case '\r':
            col = w.left - 1;
            break;
        case '\n':
            ++row;
            break;
        case '\b':
            if (col > w.left - 1) --col;
            break;
        default: {
            std::uint8_t* const cell = CellBytes(col, row);
            cell[0] = ch;
            cell[1] = g.textAttr;
            if (++col > w.right - 1) {
                col = w.left - 1;
                ++row;
            }
        }
    }
    if (row > w.bottom - 1) {
        // Below the window: it scrolls and the cursor stays on its last row.
        ScrollUp(w, g.textAttr);
        row = w.bottom - 1;
    }
    bda[kBdaCursorPage0] = static_cast<std::uint8_t>(col);
    bda[kBdaCursorPage0 + 1] = static_cast<std::uint8_t>(row);
    Touch();
}

void ClrScr() {
    const WindowRect& w = g.window;
    for (int row = w.top - 1; row < w.bottom; ++row)
        for (int col = w.left - 1; col < w.right; ++col) SetCell(col, row, {' ', g.textAttr});
    GotoXY(1, 1);
}

void ClrEol() {
    int row = CursorRow();
    for (int col = CursorColumn(); col < g.window.right; ++col)
        SetCell(col, row, {' ', g.textAttr});
}

}  // namespace pc::video
