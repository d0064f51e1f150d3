/*
 * Checks how TAVRIN_ environment variables become a Settings value and what a machine powered on
 * with given settings then does. ReadSettings fills the value or explains a refusal in its error
 * string; PowerOn applies the value, and the effects are read back through the video, dos and
 * speaker functions and the log file. The environment and the powered-on machine are shared by the
 * whole process, so the fixture clears the variables and successful power ons are paired with
 * PowerOff.
 */
#include "pc/machine/machine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "pc/speaker/speaker.h"
#include "pc/video/video.h"

namespace pc::machine {
namespace {

class Machine : public ::testing::Test {
  protected:
    void TearDown() override {
        for (const char* v :
             {"TAVRIN_CLOCK", "TAVRIN_VIDEO", "TAVRIN_CONSOLE", "TAVRIN_DRIVE_C", "TAVRIN_DRIVE_x",
              "TAVRIN_SCREEN_DUMP", "TAVRIN_DOS_FAULT", "TAVRIN_ATTACH", "TAVRIN_FOSSIL"})
            unsetenv(v);
    }
};

// A child's terminal is where the sysop is: the console wins only when it is attached and the
// door has no terminal of its own or the last key was typed on the console.
TEST(ChildPlace, WhereTheSysopIs) {
    using bios::KeyOrigin;
    // The eight rows are all combinations of the three inputs. The last key decides in just one
    // pair of rows, where a console is attached and the door has a terminal too.
    const struct {
        bool attached, terminal;
        KeyOrigin lastKey;
        ChildPlace place;
    } cases[] = {
        {false, false, KeyOrigin::kKeySource, ChildPlace::kDosConsole},
        {false, false, KeyOrigin::kAttachedConsole, ChildPlace::kDosConsole},  // it detached
        {false, true, KeyOrigin::kKeySource, ChildPlace::kTerminal},
        {false, true, KeyOrigin::kAttachedConsole, ChildPlace::kTerminal},
        {true, false, KeyOrigin::kKeySource, ChildPlace::kAttachedConsole},
        {true, false, KeyOrigin::kAttachedConsole, ChildPlace::kAttachedConsole},
        {true, true, KeyOrigin::kKeySource, ChildPlace::kTerminal},
        {true, true, KeyOrigin::kAttachedConsole, ChildPlace::kAttachedConsole},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PlaceOfChild(c.attached, c.terminal, c.lastKey), c.place)
            << "attached " << c.attached << ", terminal " << c.terminal << ", last key from "
            << (c.lastKey == KeyOrigin::kAttachedConsole ? "the console" : "the key source");
}

TEST_F(Machine, SettingsFromTheEnvironment) {
    setenv("TAVRIN_CLOCK", "1996-01-05T21:05:03", 1);
    setenv("TAVRIN_VIDEO", "mono", 1);
    setenv("TAVRIN_CONSOLE", "none", 1);
    // The drive letter is the tail of the variable's name, and a lower case one is stored in upper
    // case.
    setenv("TAVRIN_DRIVE_x", "/srv/bbs", 1);
    setenv("TAVRIN_SCREEN_DUMP", "/tmp/screen", 1);
    setenv("TAVRIN_ATTACH", "/run/bbs/node1.sock", 1);
    // Ports are counted from 1 but kept as bits from 0: ports 1 and 3 set bits 0 and 2, which
    // makes 0x05.
    setenv("TAVRIN_FOSSIL", "1+3,tx=1024", 1);
    Settings s;
    std::string error;
    ASSERT_TRUE(ReadSettings(s, error)) << error;
    EXPECT_EQ(s.clockStart, clock::Compose(1996, 1, 5, 21, 5, 3));
    EXPECT_EQ(s.adapter, video::Adapter::kMono);
    EXPECT_FALSE(s.console);
    ASSERT_EQ(s.drives.size(), 1u);
    EXPECT_EQ(s.drives[0].first, 'X');
    EXPECT_EQ(s.drives[0].second, "/srv/bbs");
    EXPECT_EQ(s.screenDump, "/tmp/screen");
    EXPECT_EQ(s.attach, "/run/bbs/node1.sock");
    EXPECT_EQ(s.fossil.ports, 0x05);
    EXPECT_EQ(s.fossil.outBytes, 1024u);
}

// The display adapter, and the machine it powers on: the old name "colour" (and "color")
// still means the VGA.
TEST_F(Machine, VideoAdapterSetting) {
    const struct {
        const char* value;
        video::Adapter adapter;
        std::uint8_t mode;
    } cases[] = {
        {nullptr, video::Adapter::kVga, video::kModeColourText},
        {"vga", video::Adapter::kVga, video::kModeColourText},
        {"colour", video::Adapter::kVga, video::kModeColourText},
        {"color", video::Adapter::kVga, video::kModeColourText},
        {"ega", video::Adapter::kEga, video::kModeColourText},
        {"cga", video::Adapter::kCga, video::kModeColourText},
        {"mono", video::Adapter::kMono, video::kModeMonoText},
    };
    // The machine is powered on and off once per row, so an adapter left over from the row before
    // would show up as a mismatch here.
    for (const auto& c : cases) {
        const std::string name = c.value ? c.value : "unset";
        if (c.value)
            setenv("TAVRIN_VIDEO", c.value, 1);
        else
            unsetenv("TAVRIN_VIDEO");
        Settings s;
        std::string error;
        ASSERT_TRUE(ReadSettings(s, error)) << name << ": " << error;
        EXPECT_TRUE(s.adapter == c.adapter) << name;
        s.console = false;
        s.copyStandardOutput = false;
        PowerOn(s);
        EXPECT_TRUE(video::InstalledAdapter() == c.adapter) << name;
        EXPECT_EQ(video::Mode(), c.mode) << name;
        EXPECT_EQ(video::Rows(), 25) << name;
        PowerOff();
    }
}

// Each value is refused for its own reason: a drive set to an empty path is an error, not an unset
// drive, and the DOS fault lacks its third field, the outcome.
TEST_F(Machine, MalformedSettingsNameThemselves) {
    const struct {
        const char* name;
        const char* value;
    } cases[] = {{"TAVRIN_CLOCK", "tomorrow"},
                 {"TAVRIN_VIDEO", "svga"},
                 {"TAVRIN_CONSOLE", "yes"},
                 {"TAVRIN_DRIVE_C", ""},
                 {"TAVRIN_DOS_FAULT", "open:NODE.CFG"},
                 {"TAVRIN_FOSSIL", "COM1"}};
    for (const auto& c : cases) {
        // Clears the variable of the previous row. Otherwise TAVRIN_CLOCK=tomorrow would still be
        // set in the TAVRIN_VIDEO row and could cause the refusal by itself.
        TearDown();
        setenv(c.name, c.value, 1);
        Settings s;
        std::string error;
        EXPECT_FALSE(ReadSettings(s, error)) << c.name;
        EXPECT_NE(error.find(c.name), std::string::npos) << error;
    }
}

// The DOS faults of the settings hold from power on; the next power on without them ends them.
TEST_F(Machine, DosFaultsFromTheSettings) {
    // A fault is operation, file and outcome, with commas between faults. The outcome is a DOS
    // error number, here 5 for access denied, or the word "full".
    setenv("TAVRIN_DOS_FAULT", "open:node.cfg:5,write:*:full", 1);
    Settings s;
    std::string error;
    ASSERT_TRUE(ReadSettings(s, error)) << error;
    ASSERT_EQ(s.dosFaults.size(), 2u);
    EXPECT_TRUE(s.dosFaults[1].diskFull);
    s.console = false;
    PowerOn(s);
    std::uint16_t h = 0;
    // The fault matches the last part of the path without regard to case. It also wins over the
    // missing directory, which gives kPathNotFound once the fault is gone.
    EXPECT_EQ(dos::Open("/no/such/dir/NODE.CFG", dos::mode::kRead, h), dos::error::kAccessDenied);
    PowerOff();
    Settings none;
    none.console = false;
    PowerOn(none);
    EXPECT_EQ(dos::Open("/no/such/dir/NODE.CFG", dos::mode::kRead, h), dos::error::kPathNotFound);
    PowerOff();
}

// The log is appended to, a line a call, after the machine's time; without one nothing is
// written, and a log that cannot be opened keeps the machine from powering on.
TEST_F(Machine, LogAppendsALineACall) {
    // A writable array, because mkstemp puts the real name in place of the X characters.
    char path[] = "/tmp/tavrin-log-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "earlier\n", 8), 8);
    close(fd);
    Settings s;
    s.console = false;
    s.clockStart = clock::Compose(1996, 1, 5, 21, 5, 3);
    s.log = path;
    std::string error;
    ASSERT_TRUE(PowerOn(s, error)) << error;
    Log("drop file PCEDOOR.DA0: read");
    Log("mode: local");
    PowerOff();
    // Must leave no trace: the count of three lines below is the earlier one plus the two logged
    // while the power was on.
    Log("after power off");

    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    unlink(path);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "earlier");
    // A line is the time, the process number in brackets, a colon and the text. Starting the
    // expected text at "]: " also proves that nothing stands between the number and the text.
    for (const auto& [line, text] : {std::pair{lines[1], "]: drop file PCEDOOR.DA0: read"},
                                     std::pair{lines[2], "]: mode: local"}}) {
        EXPECT_TRUE(line.starts_with("1996-01-05 21:05:03 ")) << line;
        EXPECT_TRUE(line.ends_with(text)) << line;
        EXPECT_NE(line.find("[" + std::to_string(getpid()) + "]"), std::string::npos) << line;
    }

    // The same settings with an unusable path. The error names the variable TAVRIN_LOG even though
    // the path was set directly in Settings.
    s.log = "/no/such/dir/door.log";
    EXPECT_FALSE(PowerOn(s, error));
    EXPECT_EQ(error, "TAVRIN_LOG: cannot open /no/such/dir/door.log: No such file or directory");
    PowerOff();
}

// Standard output goes through the BIOS teletype, which sounds a bell instead of showing it.
TEST_F(Machine, ABellOnStandardOutputSoundsAndShowsNothing) {
    Settings s;
    s.console = false;
    s.copyStandardOutput = false;
    s.clockStart = clock::Compose(1996, 1, 5, 21, 5, 3);
    PowerOn(s);
    // Drops whatever power on may have sounded, so that the record holds the bell alone.
    speaker::ClearRecord();
    WriteStandardOutput("a\ab");
    EXPECT_EQ(video::CellAt(0, 0).ch, 'a');
    // The b lands in column 1, right after the a: the bell took no cell and did not move the
    // cursor.
    EXPECT_EQ(video::CellAt(1, 0).ch, 'b');
    const std::vector<speaker::Tone>& tones = speaker::Record();
    // One bell leaves two entries, the tone and then 0 hertz for the silence that ends it. The
    // distance between their starts is therefore the length of the tone.
    ASSERT_EQ(tones.size(), 2u);
    EXPECT_EQ(tones[0].hertz, 896);
    EXPECT_EQ(tones[1].hertz, 0);
    EXPECT_EQ(tones[1].start - tones[0].start, 484'000) << "microseconds of the tone";
    PowerOff();
}

}  // namespace
}  // namespace pc::machine
