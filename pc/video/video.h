// The machine's text screen: 80 columns by 25, 43 or 50 rows of character and attribute in
// video memory (B800h for colour, B000h for monochrome), the BIOS cursor, and the window
// services that the program's screen library offers on top of them.
//
// Attribute byte: bits 0-3 foreground (bit 3 bright), bits 4-6 background, bit 7 blink.
#pragma once

#include <cstdint>

namespace pc::video {

inline constexpr int kColumns = 80;

struct Cell {
    std::uint8_t ch = ' ';
    std::uint8_t attr = 7;
    friend bool operator==(const Cell&, const Cell&) = default;
};

// --- BIOS video service ---------------------------------------------------------------

inline constexpr std::uint8_t kModeColourText = 3;
inline constexpr std::uint8_t kModeMonoText = 7;

// Sets a text mode (3 or 7): 25 rows, screen cleared to light grey on black, cursor home.
void SetMode(std::uint8_t mode);
std::uint8_t Mode();
int Rows();
// 25, 43 or 50 rows (the EGA/VGA 8x14 and 8x8 fonts); keeps the cells that still fit.
void SetRows(int rows);
bool IsEgaOrBetter();  // the EGA/VGA test: a colour machine has one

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
void WriteChar(std::uint8_t ch);
void ClrScr();  // the window blank in the text attribute, cursor to 1,1
void ClrEol();  // from the cursor to the window's right edge

// Power-on state: mode 3, 25 rows, window the whole screen, attribute 7.
void Reset(std::uint8_t mode = kModeColourText);

}  // namespace pc::video
