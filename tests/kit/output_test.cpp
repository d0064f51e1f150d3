#include "kit/output/output.h"

#include <string>

#include "kit/input/keys.h"
#include "pc/speaker/speaker.h"
#include "tests/kit/kit_fixture.h"

namespace kit {
namespace {

using kittest::KitTest;

// The local side of the output core, in local mode (nothing goes to a port).
class LocalOutput : public KitTest {
  protected:
    void SetUp() override {
        KitTest::SetUp();
        Door.CarrierCheck = false;
        pc::speaker::ClearRecord();
    }
};

TEST_F(LocalOutput, EmptyLineIsALineEnd) {
    WriteText("ab");
    WriteLine("");
    WriteText("cd");
    EXPECT_EQ(Screen(), "ab\ncd") << "CR and LF: column 1 of the next row";
}

// The line end goes after translation and is cut with the text at 255 characters. The text
// is a pipe code (seven characters once translated) and a number of letters; 240 letters fill
// three rows, the rest of them stand on row 4, and then "Z" shows where the cursor was left.
TEST_F(LocalOutput, LineEndIsCutWithTheTranslatedText) {
    const struct {
        int letters;
        const char* row4;
        const char* row5;
    } cases[] = {
        {246, "aaaaaa", "Z"},    // 253 characters: CR and LF
        {247, "Zaaaaaa", ""},    // 254: only the CR
        {248, "aaaaaaaaZ", ""},  // 255: no line end
    };
    for (const auto& c : cases) {
        Door.AnsiOn = true;
        ClearScreen();
        WriteLine("|07" + std::string(static_cast<std::size_t>(c.letters), 'a'));
        WriteText("Z");
        EXPECT_EQ(Row(3), std::string(80, 'a')) << c.letters;
        EXPECT_EQ(Row(4), c.row4) << c.letters;
        EXPECT_EQ(Row(5), c.row5) << c.letters;
    }
}

// Cursor movement, clearing and the saved position work on a caller without ANSI too.
TEST_F(LocalOutput, CursorSequencesWhateverAnsiSays) {
    for (bool ansi : {false, true}) {
        Door.AnsiOn = ansi;
        LocalWrite("old text");
        ClearScreen();
        EXPECT_EQ(Screen(), "") << ansi;
        GotoXY(11, 6);
        WriteText("X");
        EXPECT_EQ(Row(6), std::string(10, ' ') + "X") << ansi;
        GotoXY(5, 3);
        SaveCursorPos();
        GotoXY(70, 20);
        RestoreCursorPos();
        WriteText("R");
        EXPECT_EQ(Row(3), "    R") << ansi;
        GotoXY(79, 24);
        WriteText("E");
        EXPECT_EQ(Row(24), std::string(78, ' ') + "E") << "two-digit row and column, " << ansi;
        ClearScreen();
    }
}

TEST_F(LocalOutput, ColoursOnlyForAnAnsiCaller) {
    const struct {
        bool ansi;
        std::uint8_t fg, bg, pairAttr;
    } cases[] = {
        {false, 0x07, 0x07, 0x07},
        {true, 0x0C, 0x1C, 0x4E},  // light red; then on blue; yellow on red
    };
    for (const auto& c : cases) {
        Door.AnsiOn = c.ansi;
        ClearScreen();
        SetForeground(12);
        WriteText("f");
        SetBackground(1);
        WriteText("b");
        SetColourPair(14, 4);
        WriteText("p");
        EXPECT_EQ(Row(1), "fbp") << c.ansi;
        EXPECT_EQ(Attr(1, 1), c.fg) << c.ansi;
        EXPECT_EQ(Attr(2, 1), c.bg) << c.ansi;
        EXPECT_EQ(Attr(3, 1), c.pairAttr) << c.ansi;
    }
}

TEST_F(LocalOutput, ColourPairWorksWithPipeCodesOffAndLeavesThemOff) {
    Door.AnsiOn = true;
    Door.PipeCodesOn = false;
    SetColourPair(15, 7);
    WriteText("|12x");
    EXPECT_EQ(Row(1), "|12x");
    EXPECT_EQ(Attr(1, 1), 0x7F) << "white on light grey";
    EXPECT_FALSE(Door.PipeCodesOn);
}

TEST_F(LocalOutput, PipeCodesOnAndOff) {
    Door.AnsiOn = true;
    WriteText("|12x");
    EXPECT_EQ(Row(1), "x");
    EXPECT_EQ(Attr(1, 1), 0x0C);
    Door.PipeCodesOn = false;
    WriteText("|14y");
    EXPECT_EQ(Row(1), "x|14y") << "sent as typed";
    EXPECT_EQ(Attr(5, 1), 0x0C);
}

TEST_F(LocalOutput, BellSoundsTwoTonesUnlessQuiet) {
    WriteText("\a\aab");
    EXPECT_EQ(Row(1), "ab") << "a bell shows nothing";
    const auto& tones = pc::speaker::Record();
    ASSERT_EQ(tones.size(), 6u) << "three steps for each of the two bells";
    for (int bell = 0; bell < 2; ++bell) {
        const auto* t = &tones[static_cast<std::size_t>(bell) * 3];
        EXPECT_EQ(t[0].hertz, 400);
        EXPECT_EQ(t[1].hertz, 300);
        EXPECT_EQ(t[2].hertz, 0);
        EXPECT_EQ(t[1].start - t[0].start, pc::clock::kSecond * 150 / 1000);
        EXPECT_EQ(t[2].start - t[1].start, pc::clock::kSecond / 10);
    }

    pc::speaker::ClearRecord();
    ClearScreen();
    Door.QuietMode = true;
    WriteText("\a\acd");
    WriteLine("\ae\a");
    EXPECT_EQ(Screen(), "cde");
    EXPECT_TRUE(pc::speaker::Record().empty());
}

// Pipe codes are expanded before macros and @X codes after them: a "|" that a caller's name
// brings stays text, an "@X" code in it becomes a colour.
TEST_F(LocalOutput, MacroValuesAreTranslatedOnlyByTheLaterStep) {
    Door.AnsiOn = true;
    pc::Set(Door.Drop, drop::UserName, "A|12B");
    WriteText("@USERNAME@");
    EXPECT_EQ(Row(1), "A|12B");
    EXPECT_EQ(Attr(1, 1), 0x07);

    ClearScreen();
    pc::Set(Door.Drop, drop::UserName, "@X1FHi");
    WriteText("@USERNAME@!");
    EXPECT_EQ(Row(1), "Hi!");
    EXPECT_EQ(Attr(1, 1), 0x1F) << "white on blue";

    ClearScreen();
    Door.MacrosOn = false;
    WriteText("@USERNAME@");
    EXPECT_EQ(Row(1), "@USERNAME@") << "macros off";
    Door.MacrosOn = true;
    Door.AtXCodesOn = false;
    WriteLine("");
    WriteText("@USERNAME@");
    EXPECT_EQ(Row(2), "@X1FHi") << "@X codes off";
}

TEST_F(LocalOutput, FlushingDiscardsTheLocalTypeAhead) {
    for (void (*flush)() : {FlushInput, FlushAll}) {
        pc::bios::StoreKey({'a', 0});
        pc::bios::StoreKey({'b', 0});
        flush();
        EXPECT_FALSE(KeyAvailable());
    }
}

}  // namespace
}  // namespace kit
