/*
 * Checks what happens when the door ends: normally, by Halt, by a runtime error or by a fatal
 * start error. Most tests start the kit inside Run with InitialiseUnits and then KitStartup, let
 * the body end in one of these ways, and afterwards look at the exit code, the screen and the drop
 * file. The time tests move a virtual clock, since the minutes written back come from the start of
 * the call, its limit and the time now.
 */
#include "kit/lifecycle/exit_handler.h"

#include "kit/input/keys.h"
#include "kit/lifecycle/startup.h"
#include "pc/speaker/speaker.h"
#include "tests/kit/host_fixture.h"

namespace kit {
namespace {

using kittest::HostTest;
namespace clk = pc::clock;

// The category follows from the range the code lies in, the message from the code itself. So 99
// and 149 still have a category although no message is known for them, while 0 and 250 have
// neither.
TEST(ErrorReport, CategoriesAndMessages) {
    const struct {
        int code;
        const char* category;
        const char* message;
    } cases[] = {
        {2, "DOS ERROR", "File not found"},
        {17, "DOS ERROR", "Can't rename across drives"},
        {99, "DOS ERROR", "Unkown."},
        {100, "I/O ERROR", "Disk read error, read past eof on Typed File"},
        {106, "I/O ERROR", "Bad numeric format"},
        {149, "I/O ERROR", "Unkown."},
        {150, "CRITICAL ERROR", "Disk is write-protected"},
        {162, "CRITICAL ERROR", "Hardware failure"},
        {200, "FATAL ERROR", "Division by zero"},
        {203, "FATAL ERROR", "Heap overflow (Not enough memory to run)"},
        {207, "FATAL ERROR", "Bad floating point operation"},
        {0, "UNKNOWN ERROR", "Unkown."},
        {250, "UNKNOWN ERROR", "Unkown."},
        {255, "UNKNOWN ERROR", "Unkown."},
    };
    for (const auto& c : cases) {
        // The table holds the codes as int so that a failure prints a number; as std::uint8_t they
        // would be printed as characters.
        EXPECT_EQ(ErrorCategory(static_cast<std::uint8_t>(c.code)), c.category) << c.code;
        EXPECT_EQ(ErrorMessage(static_cast<std::uint8_t>(c.code)), c.message) << c.code;
    }
}

class ExitHandlerTest : public HostTest {
  protected:
    void StartWithHostFiles(std::int16_t minutes) {
        auto d = kittest::SampleDrop();
        pc::Set(d, drop::TimeLeft, minutes);
        Put("PCEDOOR.DA0", d);
        Put("EXPRESS.CF0", HostConfigRecord{});
    }
    // Reads the raw bytes, low byte first, and so does not rely on the kit's own field access. The
    // cast brings back the sign: FB FF is 0xFFFB, which is -5.
    std::int16_t TimeLeftWrittenBack() {
        auto bytes = Bytes("PCEDOOR.DA0");
        return static_cast<std::int16_t>(bytes[1317] | (bytes[1318] << 8));
    }
};

TEST_F(ExitHandlerTest, RuntimeErrorIsReportedOnTheScreenAndCleared) {
    StartWithHostFiles(30);
    int code = Run({}, [] {
        InitialiseUnits();
        KitStartup();
        // Five of the 30 minutes pass before the error, so the 25 expected below shows that the
        // write-back ran in spite of it.
        clk::Advance(5 * 60 * clk::kSecond);
        pc::runtime::RunError(2);
    });
    EXPECT_EQ(code, 0) << "the host sees a normal end";
    EXPECT_FALSE(pc::runtime::Program().errorAddr.has_value());
    EXPECT_EQ(TimeLeftWrittenBack(), 25) << "the files are still written back";
    EXPECT_EQ(Row(4), "  * TAVRiN has trapped a runtime error.");
    EXPECT_EQ(Row(6), "  This is NOT a TAVRiN error, TAVRiN is just reporting the error so");
    EXPECT_EQ(Row(7), "  you may inform the author of the error or take precautions not to");
    EXPECT_EQ(Row(8), "  let an error in a door ruine your bbs.");
    // The heading is as wide as the closing line: 7 + 21 + 37 = 65 characters.
    EXPECT_EQ(Row(10),
              "  " + std::string(7, '\xC4') + "[ ERROR INFORMATION ]" + std::string(37, '\xC4'));
    // The address differs between builds, so only the text before it and the length of the whole
    // row are compared.
    EXPECT_TRUE(Row(11).starts_with("  DOS ERROR: File not found at ")) << Row(11);
    EXPECT_EQ(Row(11).size(), std::string("  DOS ERROR: File not found at 0000:0000").size());
    EXPECT_EQ(Row(12), "  " + std::string(65, '\xC4'));
    EXPECT_EQ(Attr(3, 4), 7) << "light grey on black";
}

TEST_F(ExitHandlerTest, ReportCanBeSwitchedOff) {
    int code = Run({}, [] {
        InitialiseUnits();
        KitStartup();
        // Set after KitStartup, since the exit handler looks at it only when the program ends.
        // With the report off the error is not cleared either, so the host gets code 250.
        Door.ReportErrors = false;
        pc::runtime::RunError(250);
    });
    EXPECT_EQ(code, 250);
    EXPECT_EQ(Screen(), "");
}

TEST_F(ExitHandlerTest, ChainContinuesWithTheEarlierExitProcedure) {
    static int earlierRuns = 0;
    // A static keeps its value when the test is repeated in the same process.
    earlierRuns = 0;
    int code = Run({}, [] {
        // Must be in place before the kit is initialised: the kit puts its own procedure in front
        // and later passes control on to the one it found.
        pc::runtime::Program().exitProc = [] { ++earlierRuns; };
        InitialiseUnits();
        KitStartup();
        pc::runtime::Halt(7);
    });
    EXPECT_EQ(code, 7);
    EXPECT_EQ(earlierRuns, 1);
}

TEST_F(ExitHandlerTest, ScreenComesBackAsItWas) {
    // Set before Run, as this is the state the kit finds and has to bring back after the body has
    // changed rows, colours and cursor.
    pc::video::SetTextAttr(0x1E);
    Run({}, [] {
        InitialiseUnits();
        KitStartup();
        pc::video::SetRows(50);
        pc::video::SetTextAttr(0x4F);
        HideCursor();
    });
    EXPECT_EQ(pc::video::Rows(), 25);
    EXPECT_EQ(pc::video::Mode(), pc::video::kModeColourText);
    EXPECT_EQ(pc::video::TextAttr(), 0x1E);
    EXPECT_TRUE(pc::video::CursorVisible());
}

TEST_F(ExitHandlerTest, FatalStartErrorText) {
    // Drops tones recorded earlier, so that the two counted below come from this message alone:
    // one that sounds and one of 0 hertz that ends it.
    pc::speaker::ClearRecord();
    int code = Run({}, [] {
        InitialiseUnits();
        KitStartup();
        FatalStartError("No carrier...", 99);
    });
    EXPECT_EQ(code, 99);
    EXPECT_EQ(Row(1), "");
    EXPECT_EQ(Row(2), "No carrier...") << "the bell sounds instead of showing";
    EXPECT_EQ(Row(3), "Error code: 99");
    const std::vector<pc::speaker::Tone>& tones = pc::speaker::Record();
    ASSERT_EQ(tones.size(), 2u);
    EXPECT_NE(tones[0].hertz, 0);
    EXPECT_EQ(tones[1].hertz, 0);
}

// Only hours and minutes count: the clock stands at second 59, yet 23:59 to 23:59 uses up nothing.
// A limit that has been passed gives a negative result, as 3 - 5 = -2.
TEST_F(ExitHandlerTest, MinutesLeftAcrossMidnight) {
    const struct {
        int startHour, startMinute;
        std::int16_t limit;
        int nowHour, nowMinute;
        std::int16_t left;
    } cases[] = {
        {23, 50, 30, 0, 10, 10}, {22, 30, 120, 0, 10, 20}, {21, 0, 30, 21, 10, 20},
        {21, 0, 3, 21, 5, -2},   {23, 59, 1, 23, 59, 1},
    };
    for (const auto& c : cases) {
        Door.StartHour = static_cast<std::uint16_t>(c.startHour);
        Door.StartMinute = static_cast<std::uint16_t>(c.startMinute);
        Door.CallTimeLimit = c.limit;
        // An hour below the starting hour means the next day. From 23:50 to 0:10 is 20 minutes,
        // which leaves 10 of 30.
        const int day = c.nowHour < c.startHour ? 6 : 5;
        clk::UseVirtualClock(clk::Compose(1996, 1, day, c.nowHour, c.nowMinute, 59));
        EXPECT_EQ(MinutesLeft(), c.left) << c.startHour << ":" << c.startMinute;
    }
}

// The start of the call is the time the drop file was read, so a call that passes midnight
// writes back what is left of it.
TEST_F(ExitHandlerTest, CallPastMidnightWritesBackWhatIsLeft) {
    clk::UseVirtualClock(clk::Compose(1996, 1, 5, 23, 50, 0));
    StartWithHostFiles(30);
    Run({}, [] {
        InitialiseUnits();
        KitStartup();
        clk::Advance(20 * 60 * clk::kSecond);
    });
    EXPECT_EQ(TimeLeftWrittenBack(), 10);
}

}  // namespace
}  // namespace kit
