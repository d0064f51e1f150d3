// The door as a sysop runs it: the real program, real files, a real terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>

#include "kit/lifecycle/host_records.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::ProcessSetup;
using testsupport::RunProcess;

const std::map<std::string, std::string> kFixedClock = {{"TAVRIN_CLOCK", "1996-01-05T21:05:03"},
                                                        {"PCEXPRESS", ""}};

class Door : public ::testing::Test {
  protected:
    ProcessSetup DoorRun(std::vector<std::string> args) {
        ProcessSetup setup;
        setup.argv = {VORNWHO};
        setup.argv.insert(setup.argv.end(), args.begin(), args.end());
        setup.env = kFixedClock;
        setup.env["TAVRIN_SCREEN_DUMP"] = dir / "screen.dump";
        setup.cwd = dir.path().string();
        return setup;
    }
    void WriteHostFiles(std::int16_t minutesLeft) {
        kit::DropFileRecord d;
        for (std::size_t i = 0; i < d.bytes.size(); ++i)
            d.bytes[i] = static_cast<std::uint8_t>(i * 13 + 1);
        pc::Set(d, kit::drop::UserName, "Mira Halvorsen");
        pc::Set(d, kit::drop::TimeLeft, minutesLeft);
        pc::Set(d, kit::drop::LocalLogon, true);
        drop = d;
        testsupport::WriteBytes(dir / "PCEDOOR.DA0", d.bytes);
        testsupport::WriteBytes(dir / "EXPRESS.CF0", kit::HostConfigRecord{}.bytes);
        // An old time stamp, so that a write-back shows even when no byte changes.
        for (const char* name : {"PCEDOOR.DA0", "EXPRESS.CF0"}) {
            timespec times[2] = {{946684800, 0}, {946684800, 0}};
            utimensat(AT_FDCWD, (dir / name).c_str(), times, 0);
        }
    }
    bool WrittenBack(const char* name) {
        struct stat st {};
        return stat((dir / name).c_str(), &st) == 0 && st.st_mtim.tv_sec != 946684800;
    }
    std::string DumpRow(int row) {
        std::string dump;
        for (unsigned char c : testsupport::ReadBytes(dir / "screen.dump")) dump += char(c);
        std::size_t at = 0;
        for (int i = 1; i < row; ++i) at = dump.find('\n', at) + 1;
        std::string line = dump.substr(at, dump.find('\n', at) - at);
        return line.substr(0, line.find_last_not_of(' ') + 1);
    }

    testsupport::TempDir dir;
    kit::DropFileRecord drop;
};

TEST_F(Door, SwitchHelpIsPlainTextOnStandardOutput) {
    auto r = RunProcess(DoorRun({"-?"}));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.out.starts_with(
        "\n Valid command line switches for all doors written with TAVRiN Version 2.67\n\n"
        " -A  Force no ANSI color switch\n"))
        << r.out;
    EXPECT_NE(r.out.find(" -?  This help screen switch\n"), std::string::npos);
    EXPECT_NE(r.out.find("\u2500[ TAVRiN 2.67 door kit (1996) ]\u2500"), std::string::npos)
        << "the rule's line characters as UTF-8";
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
}

TEST_F(Door, SwitchErrorsEndWithTheirCodes) {
    auto r = RunProcess(DoorRun({"-N12"}));
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.out.find("ERROR #2 Invalid or missing value in -N:x. \"x\" should be 0..9\n"),
              std::string::npos)
        << r.out;
    r = RunProcess(DoorRun({"oops"}));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("ERROR #1 Unknown or incorrect argument on command line.\n"),
              std::string::npos);
}

TEST_F(Door, MalformedMachineSettingIsRefused) {
    auto setup = DoorRun({});
    setup.env["TAVRIN_CLOCK"] = "yesterday";
    auto r = RunProcess(setup);
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(r.err.find("TAVRIN_CLOCK"), std::string::npos);
}

TEST_F(Door, MissingNodeConfigIsReportedAndTheHostFilesStillGoBack) {
    WriteHostFiles(45);
    auto setup = DoorRun({});
    setup.input = "x";
    auto r = RunProcess(setup);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(DumpRow(13).starts_with("  DOS ERROR: File not found at ")) << DumpRow(13);
    EXPECT_EQ(DumpRow(6), "  * TAVRiN has trapped a runtime error.");
    EXPECT_TRUE(WrittenBack("PCEDOOR.DA0"));
    EXPECT_TRUE(WrittenBack("EXPRESS.CF0"));
    EXPECT_EQ(testsupport::ReadBytes(dir / "PCEDOOR.DA0"),
              std::vector<unsigned char>(drop.bytes.begin(), drop.bytes.end()));
}

// A signal while the door waits for a key ends it through the exit handler: the drop file
// is written back and the sysop's terminal is left as it was found.
TEST_F(Door, SignalMidWaitWritesBackAndRestoresTheTerminal) {
    WriteHostFiles(45);
    std::filesystem::copy_file(SOURCE_DIR "/tests/e2e/data/NODE.CFG", dir / "NODE.CFG");
    auto setup = DoorRun({});
    setup.env.erase("TAVRIN_SCREEN_DUMP");
    setup.env.erase("TAVRIN_CLOCK");  // a virtual clock would run to the inactivity time-out
    testsupport::PtyProcess door(setup);
    termios before{};
    ASSERT_TRUE(door.WaitFor("pc/x", std::chrono::seconds(10))) << door.Output();
    door.Signal(SIGTERM);
    EXPECT_EQ(door.Wait(), 128 + SIGTERM);
    EXPECT_TRUE(WrittenBack("PCEDOOR.DA0"));
    const std::string& out = door.Output();
    EXPECT_NE(out.find("\x1b[?1049h"), std::string::npos);
    EXPECT_GT(out.rfind("\x1b[?1049l"), out.rfind("\x1b[?1049h")) << "alternate screen left";
    ASSERT_EQ(tcgetattr(door.Master(), &before), 0);
    EXPECT_TRUE(before.c_lflag & ICANON) << "line editing back on";
    EXPECT_TRUE(before.c_lflag & ECHO) << "echo back on";
}

// Two nodes in one door directory read one NODE.CFG: node 1 starts while node 0 holds it
// open, waiting at the More prompt of its WHO screen; and a read-only NODE.CFG is read too.
TEST_F(Door, NodesShareTheNodeConfig) {
    WriteHostFiles(45);
    pc::Set(drop, kit::drop::ScreenLines, std::uint16_t{3});  // a prompt after two lines
    testsupport::WriteBytes(dir / "PCEDOOR.DA0", drop.bytes);
    std::filesystem::copy_file(SOURCE_DIR "/tests/e2e/data/NODE.CFG", dir / "NODE.CFG");
    std::string screen;
    for (int i = 1; i <= 10; ++i) screen += "WHO line " + std::to_string(i) + "\r\n";
    testsupport::WriteBytes(dir / "VN!WHO.ANS", screen);

    auto node0 = DoorRun({});
    node0.env.erase("TAVRIN_SCREEN_DUMP");
    node0.env.erase("TAVRIN_CLOCK");  // a virtual clock would run to the inactivity time-out
    testsupport::PtyProcess first(node0);
    ASSERT_TRUE(first.WaitFor("More [Y/n] >")) << first.Output();

    auto node1 = DoorRun({"-N1"});
    node1.input = "x";
    auto r = RunProcess(node1);
    EXPECT_EQ(r.exitCode, 0);
    // Row 8, column 49 of the window, which starts under the status bar's two rows.
    EXPECT_EQ(DumpRow(10).find("Node 0 - Main Line"), 48u) << DumpRow(13);

    first.Type("n");
    ASSERT_TRUE(first.WaitFor("pc/x")) << first.Output();
    first.Type("x");
    EXPECT_EQ(first.Wait(), 0);

    ASSERT_EQ(chmod((dir / "NODE.CFG").c_str(), 0444), 0);
    auto again = DoorRun({"-N1"});
    again.input = "x";
    r = RunProcess(again);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(DumpRow(10).find("Node 0 - Main Line"), 48u) << DumpRow(13);
}

// Another program locks the drop file while the door waits for a key: SIGTERM ends the door
// at once, the write-back of the locked file skipped after its 21 refused attempts.
TEST_F(Door, SignalWhileTheDropFileIsLockedEndsAtOnce) {
    WriteHostFiles(45);
    std::filesystem::copy_file(SOURCE_DIR "/tests/e2e/data/NODE.CFG", dir / "NODE.CFG");
    auto setup = DoorRun({});
    setup.env.erase("TAVRIN_SCREEN_DUMP");
    setup.env.erase("TAVRIN_CLOCK");
    testsupport::PtyProcess door(setup);
    ASSERT_TRUE(door.WaitFor("pc/x")) << door.Output();
    const int fd = open((dir / "PCEDOOR.DA0").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lockf(fd, F_TLOCK, 0), 0);
    door.Signal(SIGTERM);
    EXPECT_EQ(door.Wait(), 128 + SIGTERM);
    close(fd);
    EXPECT_FALSE(WrittenBack("PCEDOOR.DA0"));
    EXPECT_TRUE(WrittenBack("EXPRESS.CF0"));
}

// The speaker reaches the sysop as the terminal's bell: three beeps of a screen file within a
// second of the virtual clock ring it once.
TEST_F(Door, BeepsRingTheTerminalsBellOnce) {
    WriteHostFiles(45);
    std::filesystem::copy_file(SOURCE_DIR "/tests/e2e/data/NODE.CFG", dir / "NODE.CFG");
    testsupport::WriteBytes(dir / "DEMO", std::vector<unsigned char>{'D', 7, 7, 7, 'o'});
    auto setup = DoorRun({});
    setup.env.erase("TAVRIN_SCREEN_DUMP");
    testsupport::PtyProcess door(setup);
    ASSERT_TRUE(door.WaitFor("pc/x", std::chrono::seconds(10))) << door.Output();
    door.Type("x");
    EXPECT_EQ(door.Wait(), 0);
    const std::string& out = door.Output();
    const std::string beforePrompt = out.substr(0, out.find("pc/x"));
    EXPECT_EQ(std::count(beforePrompt.begin(), beforePrompt.end(), '\a'), 1) << beforePrompt;
}

}  // namespace
