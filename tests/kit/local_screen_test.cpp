// The local ANSI emulation on the window services, and the console's small operations.
#include "kit/console/local_screen.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "pc/memory/memory.h"
#include "pc/speaker/speaker.h"
#include "tests/kit/kit_fixture.h"

namespace kit {
namespace {

using kittest::KitTest;
namespace video = pc::video;

// Three rows to erase in, the cursor left at column 3 of row 2.
const std::string kThreeRows = "abcdefghij\r\nabcdefghij\r\nabcdefghij\033[2;3H";

// Cursor() gives window coordinates counted from 1, while video::CursorRow() and CursorColumn()
// count from 0 on the whole screen, so tests with a smaller window must pick the right one: in a
// window that starts at row 3, window row 10 is CursorRow() 11.
class LocalScreen : public KitTest {
  protected:
    void SetUp() override {
        KitTest::SetUp();
        // Comes after the power-on, so that the record holds the tones of the test body alone:
        // ExpectOneBeep() wants exactly three entries and AbandonedBellIsAGlyph wants none.
        pc::speaker::ClearRecord();
    }
    static std::pair<int, int> Cursor() { return {video::WhereX(), video::WhereY()}; }
    static std::pair<int, int> Shape() { return {video::CursorStart(), video::CursorEnd()}; }
};

// --- Sequences: bytes in, cursor, attribute and screen out ---------------------------------

struct Cell {
    int column, row, attr;
};

// One row of the table: the bytes written and what must hold once all of them are out. Members
// after the writes may be left off, and their defaults turn the checks off.
struct Case {
    const char* name;
    std::vector<std::string> writes;  // one LocalWrite each
    std::pair<int, int> cursor{};     // column, row; {0, 0}: not checked
    // Zero cannot mean unchecked here, since black on black is a real result
    // (InvisibleIsBlackOnBlack).
    int attr = -1;                    // the text attribute afterwards; -1: not checked
    const char* screen = nullptr;     // KitTest::Screen(); nullptr: not checked
    std::vector<Cell> cells{};        // attributes of single cells
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// Attributes are PC text bytes: foreground in bits 0 to 2, bright in bit 3, background in bits 4
// to 6, blink in bit 7. In the first case 0 gives 7, 1 adds 8, 33 makes the foreground 6 and 44
// the background 1, so 0x1E, which is 30. Numbers keep five digits and wrap at 16 bits: 000023 is
// read as 00002, and 65535 as -1, so moving left from column 10 ends at 11. kThreeRows must stay
// defined above this table, since both are initialised at start-up in the order of definition.
const Case kCases[] = {
    // The colour command.
    {"ResetBrightYellowOnBlue", {"\033[5;7;45m\033[0;1;33;44m"}, {}, 30},
    {"EmptyAndZeroReset", {"\033[1;5;44m\033[m\033[32m"}, {}, 2},
    {"ZeroResets", {"\033[1;44m\033[0m"}, {}, 7},
    {"EmptyFirstParameterIsZero", {"\033[1m\033[;31m"}, {}, 4},
    {"BlinkSurvivesForeground", {"\033[44m\033[5m\033[32m"}, {}, 0x92},
    {"ForegroundClearsBright", {"\033[1;41m\033[0;31m"}, {}, 4},
    {"BackgroundKeepsBright", {"\033[1;33m\033[44m"}, {}, 0x1E},
    {"BlinkSurvivesBackground", {"\033[5m\033[44m"}, {}, 0x97},
    {"Reverse", {"\033[7m"}, {}, 112},
    {"ReverseTradesBrightForBlink", {"\033[1m\033[7m"}, {}, 0xF8},
    {"ReverseOffLeavesTheTradedBit", {"\033[1;7m\033[27m"}, {}, 0x8F},
    {"ForegroundUnderReverse", {"\033[7m\033[31m"}, {}, 0x40},
    {"UnderlineIsBright", {"\033[4m"}, {}, 15},
    {"RapidBlinkBlinks", {"\033[6m"}, {}, 0x87},
    {"InvisibleIsBlackOnBlack", {"\033[44;33m\033[8m"}, {}, 0},
    {"InvisibleStillBold", {"\033[1;8m"}, {}, 8},
    {"UnknownValuesChangeNothing", {"\033[31;22;25;39;90m"}, {}, 4},
    {"BlinkOffIsNotKnown", {"\033[5;25m"}, {}, 0x87},
    // Cursor moves: clamped below 1, ignored outside the window.
    {"Position", {"\033[10;20H"}, {20, 10}},
    {"PositionF", {"\033[10;20f"}, {20, 10}},
    {"ZeroZeroIsHome", {"\033[5;5H\033[0;0H"}, {1, 1}},
    {"MissingIsOne", {"\033[5;5H\033[H"}, {1, 1}},
    {"RowOnly", {"\033[5;5H\033[7H"}, {1, 7}},
    {"PositionOutsideIgnored", {"\033[3;3H\033[26;1H\033[1;81H"}, {3, 3}},
    {"PositionLow8Bits", {"\033[3;3H\033[2;258H"}, {2, 2}},
    {"LeftStopsAtOne", {"\033[1;3H\033[5D"}, {1, 1}},
    {"RightPastEdgeStays", {"\033[1;78H\033[5C"}, {78, 1}},
    {"RightToTheEdge", {"\033[1;78H\033[2C"}, {80, 1}},
    {"DownOnLastRowStays", {"\033[25;10H\033[5B"}, {10, 25}},
    {"UpStopsAtOne", {"\033[10;1H\033[99A"}, {1, 1}},
    {"ZeroCountIsOne", {"\033[5;5H\033[0A\033[0C"}, {6, 4}},
    {"MissingCountIsOne", {"\033[5;5H\033[B\033[D"}, {4, 6}},
    {"SixDigitsKeepFive", {"\033[1;000023H"}, {2, 1}},
    {"SixDigitsKeepFiveColour", {"\033[000044m"}, {}, 15},
    {"ValuesWrapAt16Bits", {"\033[5;5H\033[65537C"}, {6, 5}},
    {"NegativeCountMovesBack", {"\033[5;10H\033[65535D"}, {11, 5}},
    // Save and restore.
    {"SaveRestore", {"\033[3;7H\033[sHello\033[20;1Hxx\033[u"}, {7, 3}},
    {"RestoreWithoutSave", {"\033[5;5H\033[u"}, {1, 1}},
    // Modes and private markers.
    {"ModeNotCarriedOut", {"\033[?7h\033[20ha\nb"}, {3, 2}, -1, "a\n b"},
    {"PrivateMarkersIgnored", {"\033[?5;=3H"}, {3, 5}},
    // Erasing, with the fixed 80x25 size.
    {"EraseBelow", {kThreeRows, "\033[0J"}, {3, 2}, -1, "abcdefghij\nab"},
    {"EraseAbove", {kThreeRows, "\033[1J"}, {3, 2}, -1, "\n   defghij\nabcdefghij"},
    {"EraseScreenDefault", {kThreeRows, "\033[J"}, {1, 1}, -1, ""},
    {"EraseScreen", {kThreeRows, "\033[2J"}, {1, 1}, -1, ""},
    {"EraseOtherNothing",
     {kThreeRows, "\033[3J\033[3K"},
     {3, 2},
     -1,
     "abcdefghij\nabcdefghij\nabcdefghij"},
    {"EraseLineRight", {kThreeRows, "\033[0K"}, {3, 2}, -1, "abcdefghij\nab\nabcdefghij"},
    {"EraseLineLeft", {kThreeRows, "\033[1K"}, {3, 2}, -1, "abcdefghij\n   defghij\nabcdefghij"},
    {"EraseLineDefault", {kThreeRows, "\033[K"}, {3, 2}, -1, "abcdefghij\n\nabcdefghij"},
    {"EraseLine", {kThreeRows, "\033[2K"}, {3, 2}, -1, "abcdefghij\n\nabcdefghij"},
    {"EraseInTheAttribute",
     {kThreeRows, "\033[44m\033[1K\033[2;70H\033[0K"},
     {70, 2},
     0x17,
     nullptr,
     {{1, 2, 0x17}, {3, 2, 0x17}, {4, 2, 7}, {69, 2, 7}, {70, 2, 0x17}, {80, 2, 0x17}}},
    // Abandoned sequences show what came after the ESC.
    {"EscapeThenLetter", {"\033xA"}, {3, 1}, 7, "xA"},
    {"EscapeEscape", {"\033\033[2J"}, {5, 1}, 7, "\033[2J"},
    {"TwoSeparators", {"\033[1;;5H"}, {7, 1}, 7, "[1;;5H"},
    {"SixthParameter", {"\033[1;2;3;4;5;6m"}, {13, 1}, 7, "[1;2;3;4;56m"},
    // Unlisted finals replay what was collected.
    {"UnlistedFinal", {"\033[2q"}, {4, 1}, 7, "[2q"},
    {"UnlistedKeepsTen", {"\033[1;255;0;0tnew"}, {14, 1}, 7, "[1;255;0;0new"},
    {"UnlistedKeepsMarkers", {"\033[?2q"}, {5, 1}, 7, "[?2q"},
    {"FinalIsCaseSensitive", {"\033[2h\033[2j"}, {4, 1}, 7, "[2j"},
    {"ReplayedFormFeedClears", {"abc\033[2\f"}, {1, 1}, 7, ""},
    // Control characters.
    {"FormFeedClears", {"abc\r\ndef\fg"}, {2, 1}, 7, "g"},
    {"FormFeedClearsInTheAttribute",
     {"\033[44m\f"},
     {1, 1},
     0x17,
     "",
     {{1, 1, 0x17}, {80, 25, 0x17}}},
    {"LineFeedKeepsColumn", {"ab\ncd"}, {5, 2}, 7, "ab\n  cd"},
    {"CarriageReturnAndBackspace", {"abc\b\bX\r\bY"}, {2, 1}, 7, "YXc"},
    {"LastRowLineFeedScrollsInBlack",
     {"\033[5;44m\033[24;1Hx\033[25;1Hy\n"},
     {2, 25},
     0x97,
     nullptr,
     {{1, 23, 0x97}, {1, 24, 0x97}, {1, 25, 7}, {80, 25, 7}}},
    {"WrapScrollsInTheAttribute",
     {"\033[44m\033[25;1H" + std::string(80, 'y')},
     {1, 25},
     0x17,
     nullptr,
     {{1, 24, 0x17}, {1, 25, 0x17}, {80, 25, 0x17}}},
    {"WrapAtColumn80", {std::string(80, 'a') + "b"}, {2, 2}, 7, nullptr},
    // A sequence may be split over writes.
    {"SplitAfterEscape", {"abc\033", "[2J"}, {1, 1}, 7, ""},
    {"SplitInANumber", {"\033[1", "0;20H"}, {20, 10}},
    {"SplitEverywhere", {"\033", "[", "1", ";3", "3", "m"}, {1, 1}, 14, ""},
};

class Sequences : public LocalScreen, public ::testing::WithParamInterface<Case> {};

TEST_P(Sequences, CursorAttributeAndScreen) {
    const Case& c = GetParam();
    for (const std::string& w : c.writes) LocalWrite(w);
    if (c.cursor != std::pair{0, 0}) {
        EXPECT_EQ(Cursor(), c.cursor) << "column, row";
    }
    if (c.attr >= 0) {
        EXPECT_EQ(video::TextAttr(), c.attr);
    }
    if (c.screen) {
        EXPECT_EQ(Screen(), c.screen);
    }
    for (const Cell& cell : c.cells)
        EXPECT_EQ(Attr(cell.column, cell.row), cell.attr)
            << "column " << cell.column << " row " << cell.row;
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Emulation, Sequences, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(LocalScreen, ColourNumbersGoThroughTheAnsiTable) {
    // ANSI counts red as 1 and blue as 4, the PC attribute the other way round, so the two bits
    // trade places while green stays at 2: ANSI 3 (red and green) becomes 6, ANSI 6 becomes 3.
    const int pc[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    for (int ansi = 0; ansi < 8; ++ansi) {
        LocalWrite("\033[0;3" + std::to_string(ansi) + "m");
        EXPECT_EQ(video::TextAttr(), pc[ansi]) << "foreground " << ansi;
        LocalWrite("\033[0;4" + std::to_string(ansi) + "m");
        EXPECT_EQ(video::TextAttr(), 7 | pc[ansi] << 4) << "background " << ansi;
    }
}

// --- Sequences against the window -----------------------------------------------------------

TEST_F(LocalScreen, PositionsAreInTheWindow) {
    video::SetWindow(1, 3, 80, 25);
    LocalWrite("\033[10;20H");
    EXPECT_EQ(video::CursorRow(), 11) << "window row 10 is screen row 12";
    EXPECT_EQ(video::CursorColumn(), 19);
    LocalWrite("\033[24;1H\033[23;1H\033[5B");
    EXPECT_EQ(Cursor(), std::pair(1, 23)) << "row 24 and a move below are outside the window";
}

TEST_F(LocalScreen, EraseBelowStopsAtRow25InTallModes) {
    // Has to come before the writes: a position below the last row is ignored, so with 25 rows the
    // texts for rows 26 to 43 would not land on their rows.
    video::SetRows(43);
    for (int row = 1; row <= 43; ++row) LocalWrite("\033[" + std::to_string(row) + ";1Hrow");
    // Starts at column 2, so that the r left in column 1 shows that the erase begins at the cursor
    // and not at the start of the row.
    LocalWrite("\033[20;2H\033[0J");
    EXPECT_EQ(Row(19), "row");
    EXPECT_EQ(Row(20), "r");
    for (int row = 21; row <= 25; ++row) EXPECT_EQ(Row(row), "") << row;
    for (int row = 26; row <= 43; ++row) EXPECT_EQ(Row(row), "row") << row;
    EXPECT_EQ(Cursor(), std::pair(2, 20));
    LocalWrite("\033[2J");
    EXPECT_EQ(Row(43), "") << "clearing the screen takes the whole window";
}

TEST_F(LocalScreen, EraseBelowStaysInsideAShorterWindow) {
    // SetCell() counts from 0 on the whole screen and so reaches the two rows that the window set
    // next leaves out. A write, scroll or erase that left the window upwards would show there.
    for (int row = 0; row < 2; ++row)
        for (int col = 0; col < 80; ++col) video::SetCell(col, row, {'S', 0x70});
    video::SetWindow(1, 3, 80, 25);
    for (int row = 1; row <= 23; ++row) LocalWrite("\033[" + std::to_string(row) + ";1Hrow");
    LocalWrite("\033[10;1H\033[0J");
    EXPECT_EQ(Row(1), std::string(80, 'S'));
    EXPECT_EQ(Row(2), std::string(80, 'S'));
    EXPECT_EQ(Row(11), "row") << "window row 9";
    for (int row = 12; row <= 25; ++row) EXPECT_EQ(Row(row), "") << row;
    EXPECT_EQ(Cursor(), std::pair(1, 10));
}

TEST_F(LocalScreen, EraseRegion) {
    // The region runs like text, not like a rectangle: from x1 to the end of row y1, whole rows
    // between, and row y2 up to x2. For 8,1 to 2,3 that is columns 8 to 80 of row 1, all of row 2
    // and columns 1 and 2 of row 3. On a single row a start past the end erases nothing.
    const struct {
        int x1, y1, x2, y2;
        const char* screen;
    } cases[] = {
        {3, 2, 5, 2, "abcdefghij\nab   fghij\nabcdefghij"},
        {5, 2, 3, 2, "abcdefghij\nabcdefghij\nabcdefghij"},
        {8, 1, 2, 3, "abcdefg\n\n  cdefghij"},
        {1, 3, 80, 3, "abcdefghij\nabcdefghij"},
    };
    for (const auto& c : cases) {
        LocalWrite("\f");
        LocalWrite(kThreeRows);
        EraseRegion(c.x1, c.y1, c.x2, c.y2);
        EXPECT_EQ(Screen(), c.screen) << c.x1 << "," << c.y1 << " to " << c.x2 << "," << c.y2;
        EXPECT_EQ(Cursor(), std::pair(3, 2)) << "the cursor goes back";
    }
}

TEST_F(LocalScreen, ClampedGotoXY) {
    // Values below 1 become 1, the rest keep their low 8 bits, and what then lies outside the
    // window is ignored. So 257 turns into column 1 and 300 into 44, since 300 - 256 = 44, while
    // 81 fits in a byte, stays 81 and moves nothing.
    const struct {
        int column, row;
        std::pair<int, int> to;
    } cases[] = {
        {0, 0, {1, 1}},  {-5, 3, {1, 3}},  {81, 3, {5, 5}},
        {4, 26, {5, 5}}, {257, 2, {1, 2}}, {300, 2, {44, 2}},
    };
    for (const auto& c : cases) {
        video::GotoXY(5, 5);
        ClampedGotoXY(c.column, c.row);
        EXPECT_EQ(Cursor(), c.to) << c.column << "," << c.row;
    }
}

TEST_F(LocalScreen, ResetSequenceMakesTheRestText) {
    // Left unfinished: had the sequence been kept, the 3m below would complete ESC[1;33m and set
    // attribute 14 without showing anything.
    LocalWrite("\033[1;3");
    ResetSequence();
    LocalWrite("3m");
    EXPECT_EQ(Screen(), "3m");
    EXPECT_EQ(video::TextAttr(), 7);
}

// --- Bell ------------------------------------------------------------------------------------

void ExpectOneBeep() {
    // Entries mark changes of pitch, each with its start time, and 0 Hz is silence; a tone lasts
    // until the next entry starts. So 400 Hz runs for 150 ms and 300 Hz for 100 ms. The times can
    // be compared exactly because the clock is virtual.
    const std::vector<pc::speaker::Tone>& tones = pc::speaker::Record();
    ASSERT_EQ(tones.size(), 3u);
    EXPECT_EQ(tones[0].hertz, 400);
    EXPECT_EQ(tones[1].hertz, 300);
    EXPECT_EQ(tones[2].hertz, 0);
    EXPECT_EQ(tones[1].start - tones[0].start, 150'000) << "microseconds of 400 Hz";
    EXPECT_EQ(tones[2].start - tones[1].start, 100'000) << "microseconds of 300 Hz";
}

TEST_F(LocalScreen, BellBeepsAndShowsNothing) {
    LocalWrite("a\ab");
    EXPECT_EQ(Screen(), "ab");
    ExpectOneBeep();
}

TEST_F(LocalScreen, ReplayedBellBeeps) {
    // Code 7 is the final byte here. It ends no known command, so the collected [2 is replayed and
    // the bell after it goes through normal output, where it sounds.
    LocalWrite("\033[2\a");
    EXPECT_EQ(Screen(), "[2");
    ExpectOneBeep();
}

TEST_F(LocalScreen, AbandonedBellIsAGlyph) {
    // No [ follows the ESC, so the byte goes straight to the window instead of the control
    // character handling, and code 7 is drawn as a character.
    LocalWrite("\033\a");
    EXPECT_EQ(Row(1), "\a") << "written through the window, which shows code 7";
    EXPECT_TRUE(pc::speaker::Record().empty());
}

// --- Console operations ----------------------------------------------------------------------

TEST_F(LocalScreen, CursorShapes) {
    const struct {
        char letter;
        int start, end;
    } cases[] = {
        {'B', 0, 7}, {'b', 0, 7}, {'H', 4, 7},  {'h', 4, 7},
        {'U', 6, 7}, {'u', 6, 7}, {'N', 32, 0}, {'n', 32, 0},
    };
    for (const auto& c : cases) {
        SetCursorShape(c.letter);
        EXPECT_EQ(Shape(), std::pair(c.start, c.end)) << c.letter;
    }
    EXPECT_FALSE(video::CursorVisible());
    SetCursorShape('H');
    SetCursorShape('x');
    EXPECT_EQ(Shape(), std::pair(4, 7)) << "another letter does nothing";
}

TEST_F(LocalScreen, HideAndRestoreTheCursor) {
    SetCursorShape('h');
    HideCursor();
    EXPECT_FALSE(video::CursorVisible());
    EXPECT_EQ(video::CursorStart(), 32);
    RestoreCursorShape();
    EXPECT_EQ(Shape(), std::pair(4, 7));

    // Had n been remembered, the restore below would leave the cursor hidden at 32,0 instead of
    // giving back the block from B.
    SetCursorShape('B');
    SetCursorShape('n');
    SetCursorShape('q');
    RestoreCursorShape();
    EXPECT_EQ(Shape(), std::pair(0, 7)) << "neither N nor an unknown letter is remembered";
}

TEST_F(LocalScreen, PlaceCursorIsAbsolute) {
    video::SetWindow(1, 3, 80, 25);
    PlaceCursor(10, 2);
    EXPECT_EQ(video::CursorColumn(), 9);
    EXPECT_EQ(video::CursorRow(), 1);
}

TEST_F(LocalScreen, ShiftHeld) {
    const struct {
        std::uint8_t flags;
        bool held;
    } cases[] = {
        {0x00, false}, {0x01, true},  {0x02, true},  {0x03, true},
        {0x04, false}, {0x08, false}, {0xFC, false}, {0xF1, true},
    };
    for (const auto& c : cases) {
        // Writes the BIOS keyboard flag byte, as a key press would. Right shift is bit 0 and left
        // shift bit 1; 0xFC has every other bit set and must still read as not held, while 0xF1
        // adds right shift to unrelated bits.
        pc::memory::PokeByte(pc::bios::kBdaSegment, pc::bios::kKeyboardFlags, c.flags);
        EXPECT_EQ(ShiftHeld(), c.held) << "flags " << int{c.flags};
    }
}

}  // namespace
}  // namespace kit
