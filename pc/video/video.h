// The machine's text screen: 80 columns by 25, 43 or 50 rows of character and attribute in
// video memory (B800h for colour, B000h for monochrome), the BIOS cursor, and the window
// services that the program's screen library offers on top of them.
//
// Attribute byte: bits 0-3 foreground (bit 3 bright), bits 4-6 background, bit 7 blink.
#pragma once

#include <cstdint>
#include <cstring>

#include "pc/memory/memory.h"

namespace pc::video {

inline constexpr int kColumns = 80;

struct Cell {
    std::uint8_t ch = ' ';
    std::uint8_t attr = 7;
    friend bool operator==(const Cell&, const Cell&) = default;
};

// --- BIOS video service ---------------------------------------------------------------

// The display adapter the machine was built with. Only an EGA or a VGA can load the 8x8 font
// that gives 43 rows (EGA: 350 scan lines) or 50 (VGA: 400).
enum class Adapter : std::uint8_t { kMono, kCga, kEga, kVga };
Adapter InstalledAdapter();
bool IsEgaOrBetter();

inline constexpr std::uint8_t kModeColourText = 3;
inline constexpr std::uint8_t kModeMonoText = 7;
// Added to a text mode, the screen library's mode call also loads the 8x8 font.
inline constexpr std::uint16_t kFont8x8 = 0x100;

// The screen library's mode call: text mode 3 or 7, with kFont8x8 on an EGA (43 rows) or a
// VGA (50 rows), else 25 rows (the flag is ignored on other adapters). Like every mode set it
// clears the screen to light grey on black, homes the cursor with the mode's own cursor
// shape, makes the window the whole screen and the text attribute 7. Other modes are ignored.
void SetMode(std::uint16_t mode);
std::uint8_t Mode();  // the BIOS mode byte at 0040:0049 (3 also with the 8x8 font)
int Rows();
// 25, 43 or 50 rows (43 needs an EGA or a VGA, 50 a VGA), as loading a font does; keeps the
// cells that still fit.
void SetRows(int rows);

Cell CellAt(int column, int row);  // 0-based screen position
void SetCell(int column, int row, Cell cell);

// Absolute cursor position of page 0, 0-based.
void SetCursorPosition(int column, int row);
int CursorColumn();
int CursorRow();
// Scan lines of the cursor; bit 5 of the start line hides it.
void SetCursorType(std::uint8_t start, std::uint8_t end);
std::uint8_t CursorStart();
std::uint8_t CursorEnd();
bool CursorVisible();

// Counts every change of cells or cursor, so that a renderer can tell when to draw.
std::uint64_t Generation();

// --- Window services of the screen library --------------------------------------------

struct WindowRect {
    std::uint8_t left = 1, top = 1, right = 80, bottom = 25;  // 1-based screen coordinates
};

WindowRect Window();
// Sets the window and homes the cursor in it; an invalid rectangle is ignored.
void SetWindow(int left, int top, int right, int bottom);
std::uint8_t TextAttr();
void SetTextAttr(std::uint8_t attr);
// Cursor column and row, 1-based inside the window.
int WhereX();
int WhereY();
// Moves the cursor inside the window; a position outside it is ignored.
void GotoXY(int x, int y);
// Writes one character at the cursor in the text attribute: CR to column 1, LF down a row,
// BS left unless in column 1, everything else shown and the cursor advanced, wrapping at
// the window's right edge; moving below the last row scrolls the window up one row, the new
// row blank in the text attribute.
inline void WriteChar(std::uint8_t ch);
void ClrScr();  // the window blank in the text attribute, cursor to 1,1
void ClrEol();  // from the cursor to the window's right edge

// Power-on state of a machine with this adapter: mode 7 on a monochrome adapter, else mode 3;
// 25 rows, window the whole screen, attribute 7.
void Reset(Adapter adapter = Adapter::kVga);

// --- Inside the screen library --------------------------------------------------------

namespace detail {

// The screen library's state. It is here only so that WriteChar's usual case can be inlined
// where every character of a screen is written; nothing outside pc/video touches it.
struct State {
    Adapter adapter = Adapter::kVga;
    WindowRect window;
    std::uint8_t textAttr = 7;
    std::uint64_t generation = 0;
};
extern State g_state;

// BIOS data area (segment 0040h, linear 400h): the video mode byte and page 0's cursor.
inline constexpr std::uint32_t kBdaLinear = 0x400;
inline constexpr std::uint16_t kBdaMode = 0x49;
inline constexpr std::uint16_t kBdaCursorPage0 = 0x50;  // low byte column, high byte row

// Every case of WriteChar but the usual one.
void WriteCharSlow(std::uint8_t ch);

}  // namespace detail

// The usual character (no control the window acts on, the cursor inside the window short of
// its right edge) is written to its cell and moves the cursor one column; everything else is
// WriteCharSlow's. What the cell store could alias is read before it.
[[gnu::always_inline]] inline void WriteChar(std::uint8_t ch) {
    detail::State& g = detail::g_state;
    std::uint8_t* const bytes = pc::memory::Bytes();
    std::uint8_t* const bda = bytes + detail::kBdaLinear;
    const unsigned col = bda[detail::kBdaCursorPage0];
    const unsigned row = bda[detail::kBdaCursorPage0 + 1];
    const std::uint8_t attr = g.textAttr;
    if (ch <= '\r' || col + 1 >= g.window.right || row >= g.window.bottom) [[unlikely]]
        return detail::WriteCharSlow(ch);
    // Video memory at B000h for the monochrome mode, B800h for the colour one.
    const std::uint32_t base = bda[detail::kBdaMode] == kModeMonoText ? 0xB0000 : 0xB8000;
    const auto glyph = static_cast<std::uint16_t>(ch | attr << 8);  // character, then attribute
    std::memcpy(bytes + base + row * (kColumns * 2) + col * 2, &glyph, 2);
    bda[detail::kBdaCursorPage0] = static_cast<std::uint8_t>(col + 1);
    ++g.generation;
}

}  // namespace pc::video
