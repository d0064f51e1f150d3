/*
 * Exercises a text-mode screen with a window, cursor, text attribute and mode calls by driving it
 * and reading the cells back. The screen is state shared by the whole process, so the fixture
 * resets it before each of its tests, while the last test sets a mode before each case instead.
 * Two coordinate systems meet here: windows, GotoXY and RowText count from 1, while CellAt,
 * SetCell and the cursor accessors count from 0 over the whole screen. Early tests check single
 * services and mode changes against written-out results. The last one runs WriteChar beside a
 * small model of the window rules and compares the two cell by cell.
 */
#include "pc/video/video.h"

#include <gtest/gtest.h>

#include <string>

#include "pc/memory/memory.h"

namespace pc::video {
namespace {

// Takes a row counted from 1 and drops trailing blanks. On an all-blank row find_last_not_of gives
// npos, and npos + 1 wraps to 0, so the result is the empty string.
std::string RowText(int row) {
    std::string s;
    for (int c = 0; c < kColumns; ++c) s += static_cast<char>(CellAt(c, row - 1).ch);
    return s.substr(0, s.find_last_not_of(' ') + 1);
}

void Write(std::string_view s) {
    for (char c : s) WriteChar(static_cast<std::uint8_t>(c));
}

class Video : public ::testing::Test {
  protected:
    void SetUp() override { Reset(); }
};

TEST_F(Video, WindowServices) {
    SetWindow(11, 3, 20, 5);
    EXPECT_EQ(WhereX(), 1);
    EXPECT_EQ(WhereY(), 1);
    SetTextAttr(0x1E);
    Write("0123456789AB");  // wraps at the window's right edge
    EXPECT_EQ(RowText(3), std::string(10, ' ') + "0123456789");
    EXPECT_EQ(RowText(4), std::string(10, ' ') + "AB");
    // Column 10, row 2 counted from 0 is the window's top left cell, column 11, row 3 counted from
    // 1.
    EXPECT_EQ(CellAt(10, 2).attr, 0x1E);
    Write("\r");
    EXPECT_EQ(WhereX(), 1);
    Write("\b");
    EXPECT_EQ(WhereX(), 1) << "no backspace past column 1";
    // The x replaces the A that wrapped to this row, and the backspace only moves the cursor. That
    // is why the row still reads "xB" at the end.
    Write("x\b");
    EXPECT_EQ(WhereX(), 1);
    GotoXY(11, 1);  // outside the window: ignored
    EXPECT_EQ(WhereX(), 1);
    EXPECT_EQ(WhereY(), 2);
    GotoXY(5, 2);
    // Clearing starts at window column 5, so the two characters in columns 1 and 2 survive.
    ClrEol();
    EXPECT_EQ(RowText(4), std::string(10, ' ') + "xB");
}

TEST_F(Video, LineFeedOnTheLastRowScrollsTheWindowOnly) {
    Write("outside");
    SetWindow(1, 2, 80, 4);
    SetTextAttr(0x17);
    // Three line feeds in a three-row window: the first two move down, the third scrolls once and
    // drops "one". The \r is needed because a line feed keeps the column.
    Write("one\r\ntwo\r\nthree\r\nfour");
    EXPECT_EQ(RowText(1), "outside");
    EXPECT_EQ(RowText(2), "two");
    EXPECT_EQ(RowText(3), "three");
    EXPECT_EQ(RowText(4), "four");
    // Column 79 lies beyond the text "four", so its attribute can only have come from the blank
    // row the scroll put in.
    EXPECT_EQ(CellAt(79, 3).attr, 0x17) << "the new row is blank in the text attribute";
}

// A scroll moves the window's cells and no others, whether the window spans the screen's
// width (its rows lie one after the other in video memory) or not.
TEST_F(Video, ScrollMovesOnlyTheWindowsCells) {
    // Full width, a narrow block, and a window one row high, where a scroll has no row to move and
    // only blanks.
    const WindowRect windows[] = {{1, 2, 80, 4}, {11, 2, 20, 4}, {1, 3, 40, 3}};
    for (const WindowRect& w : windows) {
        Reset();
        for (int row = 0; row < 5; ++row)
            for (int col = 0; col < kColumns; ++col)
                SetCell(col, row, {static_cast<std::uint8_t>('a' + row), 7});
        SetWindow(w.left, w.top, w.right, w.bottom);
        SetTextAttr(0x17);
        // GotoXY counts within the window, so its last row is the height: for rows 2 to 4 that is
        // 3. The line feed from there has to scroll.
        GotoXY(1, w.bottom - w.top + 1);
        WriteChar('\n');
        for (int row = 0; row < 5; ++row) {
            std::string expected;
            for (int col = 0; col < kColumns; ++col) {
                const bool inside =
                    col >= w.left - 1 && col < w.right && row >= w.top - 1 && row < w.bottom;
                char c = static_cast<char>('a' + row);
                // Each row was filled with its own letter, so a moved row is recognisable. With
                // rows 2 to 4, b, c, d become c, d and blank inside the window, and stay as they
                // were outside it.
                if (inside) c = row == w.bottom - 1 ? ' ' : static_cast<char>('a' + row + 1);
                expected += c;
            }
            expected.erase(expected.find_last_not_of(' ') + 1);
            EXPECT_EQ(RowText(row + 1), expected) << "window at column " << int{w.left} << ", rows "
                                                  << int{w.top} << "-" << int{w.bottom};
        }
        EXPECT_EQ(CellAt(w.left - 1, w.bottom - 1).attr, 0x17);
        EXPECT_EQ(CellAt(w.right - 1, w.bottom - 1).attr, 0x17);
        if (w.right < kColumns) {
            EXPECT_EQ(CellAt(w.right, w.bottom - 1).attr, 7);
        }
    }
}

TEST_F(Video, ClearWindowAndModes) {
    Write("keep");
    SetWindow(1, 2, 80, 25);
    Write("gone");
    SetTextAttr(0x20);
    ClrScr();
    EXPECT_EQ(RowText(1), "keep");
    EXPECT_EQ(RowText(2), "");
    EXPECT_EQ(CellAt(0, 1).attr, 0x20);
    SetRows(50);
    EXPECT_EQ(Rows(), 50);
    EXPECT_EQ(Window().bottom, 50);
    EXPECT_EQ(RowText(1), "keep") << "cells stay when the font changes";
    SetMode(kModeMonoText);
    EXPECT_EQ(Rows(), 25);
    Reset(Adapter::kMono);
    EXPECT_FALSE(IsEgaOrBetter());
    SetRows(43);
    EXPECT_EQ(Rows(), 25) << "no 43 lines on a monochrome adapter";
    SetWindow(5, 5, 4, 4);
    EXPECT_EQ(Window().left, 1) << "an invalid window is ignored";
}

// The screen library's mode call on each adapter: the 8x8 font gives 43 rows on an EGA and
// 50 on a VGA and is ignored elsewhere; every mode set is a fresh screen.
TEST_F(Video, ModeCallOnEachAdapter) {
    const struct {
        Adapter adapter;
        const char* name;
        int tallRows;  // after mode 3 with the 8x8 font
        // Whether SetRows(43) and SetRows(50) take effect. rows43 also serves as the expected
        // answer of IsEgaOrBetter.
        bool rows43, rows50;
    } cases[] = {
        {Adapter::kVga, "VGA", 50, true, true},
        {Adapter::kEga, "EGA", 43, true, false},
        {Adapter::kCga, "CGA", 25, false, false},
        {Adapter::kMono, "mono", 25, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reset(c.adapter);
        EXPECT_EQ(Mode(), c.adapter == Adapter::kMono ? kModeMonoText : kModeColourText);
        EXPECT_EQ(IsEgaOrBetter(), c.rows43);

        // The font flag sits above the low byte that Mode() reports. A plain mode follows a tall
        // one, so the rows must drop back to 25 rather than carry over.
        const std::uint16_t modes[] = {kModeColourText | kFont8x8, kModeColourText, kModeMonoText,
                                       kModeMonoText | kFont8x8};
        const int rows[] = {c.tallRows, 25, 25, c.tallRows};
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(modes[i]);
            // Window, attribute, cursor and text are all moved off their defaults first, so the
            // checks after SetMode cannot pass on values that were already there. Window row 5
            // under top row 4 is screen row 8, the row read back below.
            SetWindow(3, 4, 60, 20);
            SetTextAttr(0x1E);
            GotoXY(5, 5);
            Write("text");
            SetCursorType(0x20, 0);
            SetMode(modes[i]);
            EXPECT_EQ(Mode(), modes[i] & 0xFF);
            EXPECT_EQ(Rows(), rows[i]);
            const WindowRect w = Window();
            EXPECT_EQ(w.left, 1);
            EXPECT_EQ(w.top, 1);
            EXPECT_EQ(w.right, kColumns);
            EXPECT_EQ(w.bottom, rows[i]);
            EXPECT_EQ(TextAttr(), 7);
            EXPECT_EQ(CursorColumn(), 0);
            EXPECT_EQ(CursorRow(), 0);
            EXPECT_TRUE(CursorVisible());
            EXPECT_EQ(CursorEnd() - CursorStart(), 1) << "the mode's underline";
            EXPECT_EQ(RowText(8), "") << "the screen is cleared";
        }

        SetMode(kModeColourText);
        SetRows(43);
        // Lines of 8 scan lines: 350 / 8 gives 43 whole rows, 400 / 8 gives 50.
        EXPECT_EQ(Rows(), c.rows43 ? 43 : 25) << "350 scan lines of the 8x8 font";
        SetRows(50);
        // A refused call keeps the rows already set, so an EGA stays at the 43 of the step before.
        EXPECT_EQ(Rows(), c.rows50 ? 50 : c.rows43 ? 43 : 25) << "400 scan lines: a VGA's";
    }
    // Monochrome is set first so that a refused colour call can be told from an accepted one.
    SetMode(kModeMonoText);
    SetMode(kModeColourText | 0x200);
    EXPECT_EQ(Mode(), kModeMonoText) << "a mode with flags the library does not know";
}

// A mode set blanks all of the largest screen, not just its 25 rows, in the new mode's own
// buffer, and leaves other memory alone.
TEST_F(Video, ModeSetBlanksEveryRowOfItsBuffer) {
    for (std::uint8_t mode : {kModeColourText, kModeMonoText}) {
        SCOPED_TRACE(mode);
        SetMode(mode);
        SetRows(mode == kModeColourText ? 50 : 25);
        SetWindow(1, 1, kColumns, static_cast<std::uint8_t>(Rows()));
        SetTextAttr(0x4E);
        // One cell short of full: writing the last cell would wrap, scroll the window and leave a
        // blank row before the mode set is tried.
        for (int i = 0; i < kColumns * Rows() - 1; ++i) WriteChar('#');
        // 50 rows of 80 two-byte cells take 8000 bytes, so this is the first address beyond them
        // in the mode's buffer.
        const std::uint32_t after =
            memory::Linear(mode == kModeMonoText ? 0xB000 : 0xB800, 50 * kColumns * 2);
        memory::Bytes()[after] = 0x5A;
        SetMode(mode);
        // Goes through 50 rows although only 25 are shown by now, since the hidden ones must be
        // blank too.
        for (int row = 0; row < 50; ++row)
            for (int col = 0; col < kColumns; ++col) {
                const Cell cell = CellAt(col, row);
                ASSERT_TRUE(cell.ch == ' ' && cell.attr == 7) << "column " << col << " row " << row;
            }
        EXPECT_EQ(memory::Bytes()[after], 0x5A) << "the byte past the largest screen";
        EXPECT_EQ(Rows(), 25);
        EXPECT_EQ(CursorColumn(), 0);
        EXPECT_EQ(CursorRow(), 0);
        EXPECT_EQ(Window().bottom, 25);
        memory::Bytes()[after] = 0;
    }
}

}  // namespace
}  // namespace pc::video

namespace pc::video {
namespace {

// The window rules as they read, on a copy of the screen: what WriteChar must leave behind
// for one character, whichever of its paths it takes.
struct Screen {
    // Indexed row first, the reverse of CellAt's argument order.
    Cell cells[25][kColumns];
    int col = 0, row = 0;
};

Screen Snapshot() {
    Screen s;
    for (int row = 0; row < 25; ++row)
        for (int col = 0; col < kColumns; ++col) s.cells[row][col] = CellAt(col, row);
    s.col = CursorColumn();
    s.row = CursorRow();
    return s;
}

// Works in screen coordinates counted from 0, so a window edge w.right is the first column
// outside. Only \r, \n and \b are controls; other codes are stored as characters. The cell is
// written at the cursor even outside the window, and the scroll check follows for any character,
// so even a \r below the window scrolls it and pulls the cursor to its last row.
void ModelWrite(Screen& s, const WindowRect& w, std::uint8_t attr, std::uint8_t ch) {
    if (ch == '\r') {
        s.col = w.left - 1;
    } else if (ch == '\n') {
        ++s.row;
    } else if (ch == '\b') {
        if (s.col > w.left - 1) --s.col;
    } else {
        s.cells[s.row][s.col] = {ch, attr};
        // For a window of columns 11 to 20, a character at column 19 moves the cursor to 20, which
        // is past 19, so it goes to column 10 of the next row.
        if (++s.col > w.right - 1) {
            s.col = w.left - 1;
            ++s.row;
        }
    }
    if (s.row > w.bottom - 1) {
        // Copies from the top down, so each row is read before it is overwritten.
        for (int row = w.top - 1; row < w.bottom - 1; ++row)
            for (int col = w.left - 1; col < w.right; ++col)
                s.cells[row][col] = s.cells[row + 1][col];
        for (int col = w.left - 1; col < w.right; ++col) s.cells[w.bottom - 1][col] = {' ', attr};
        s.row = w.bottom - 1;
    }
}

// Every place the cursor can be in and around a window (inside, on its last column or row, in
// its corner, beside, above or below it), with shown characters and the controls, in the
// colour and the monochrome mode: each cell and the cursor as the rules say.
TEST(VideoWriteChar, EachCellAndTheCursorAsTheWindowRulesSay) {
    // In the last window, a single cell, a shown character at that cell both wraps and scrolls.
    const WindowRect windows[] = {{1, 1, 80, 25}, {11, 3, 20, 5}, {1, 3, 80, 25}, {40, 10, 40, 10}};
    const std::uint8_t chars[] = {'A', 0xDB, 0x7F, '\r', '\n', '\b', 1, '\t', 12, 14};
    for (std::uint8_t mode : {kModeColourText, kModeMonoText}) {
        for (const WindowRect& w : windows) {
            const int cols[] = {0, w.left - 1, w.left, w.right - 2, w.right - 1, w.right, 79};
            const int rows[] = {0, w.top - 1, w.top, w.bottom - 2, w.bottom - 1, w.bottom, 24};
            for (int col : cols)
                for (int row : rows)
                    for (std::uint8_t ch : chars) {
                        // Edges of a full-size window give column 80 or row 25, which are off the
                        // screen.
                        if (col < 0 || row < 0 || col > 79 || row > 24) continue;
                        // The mode set comes first because it clears the screen and resets window,
                        // attribute and cursor.
                        SetMode(mode);
                        for (int r = 0; r < 25; ++r)
                            for (int c = 0; c < kColumns; ++c)
                                SetCell(c, r, {static_cast<std::uint8_t>('a' + (r + c) % 26), 7});
                        SetWindow(w.left, w.top, w.right, w.bottom);
                        SetTextAttr(0x1E);
                        // Placed after SetWindow, which homes the cursor, and not through GotoXY,
                        // which ignores positions outside the window.
                        SetCursorPosition(col, row);
                        Screen expected = Snapshot();
                        ModelWrite(expected, w, 0x1E, ch);
                        const std::uint64_t before = Generation();
                        WriteChar(ch);
                        const Screen actual = Snapshot();
                        const std::string where =
                            "mode " + std::to_string(mode) + ", window " + std::to_string(w.left) +
                            "," + std::to_string(w.top) + "-" + std::to_string(w.right) + "," +
                            std::to_string(w.bottom) + ", cursor " + std::to_string(col) + "," +
                            std::to_string(row) + ", character " + std::to_string(ch);
                        ASSERT_EQ(actual.col, expected.col) << where;
                        ASSERT_EQ(actual.row, expected.row) << where;
                        for (int r = 0; r < 25; ++r)
                            for (int c = 0; c < kColumns; ++c)
                                ASSERT_EQ(actual.cells[r][c], expected.cells[r][c])
                                    << where << ": cell " << c << "," << r;
                        // The generation must change even when nothing visible does, as for \r in
                        // the window's first column.
                        ASSERT_NE(Generation(), before) << where;
                    }
        }
    }
}

}  // namespace
}  // namespace pc::video
