// The sysop's DOS shell (Alt-J) in the real program: a caller on loopback telnet, the sysop
// on a pty, the shell a real one on the sysop's terminal, or on the sysop console's when the
// door has no terminal.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "tests/support/caller.h"
#include "tests/support/process.h"
#include "tests/support/sample_bbs.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Caller;
using testsupport::ChildProcess;
using testsupport::PtyProcess;

const std::string kAltJ =
    "\x1b"
    "j";
const std::string kDetach =
    "\x1d"
    "d";
constexpr std::size_t kTimeLeftOffset = 1317;
// The shell's command that lists what it holds open, and its PROMPT; its output ends "LISTED".
constexpr const char* kListFds = "ls -l /proc/$$/fd; echo \"[$PROMPT]\"; echo LIST''ED\r";

// What the shell printed for kListFds: the kit's PROMPT, and as descriptors only its terminal
// (0 to 2, and what the shell opens itself from 10 up), never a socket of the door's.
void ExpectOnlyTheTerminal(const std::string& out) {
    EXPECT_NE(out.find("[Type \"EXIT\" to return to TAVRiN Version 2.67$_$p$g]"),
              std::string::npos);
    const std::regex line(" ([0-9]+) -> ([^\r\n]*)");
    std::set<int> fds;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
         ++it) {
        const std::string target = (*it)[2];
        EXPECT_EQ(target.find("socket"), std::string::npos) << "fd " << (*it)[1] << ": " << target;
        EXPECT_TRUE(target.find("/dev/pts/") == 0 || target == "/dev/tty")
            << "fd " << (*it)[1] << ": " << target;
        fds.insert(std::stoi((*it)[1]));
    }
    EXPECT_TRUE(fds.count(0) && fds.count(1) && fds.count(2)) << out;
    for (int fd : fds) EXPECT_TRUE(fd <= 2 || fd >= 10) << "fd " << fd << " came from the door";
}

bool Listening(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    for (int i = 0; i < 1000; ++i) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool up =
            connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        close(fd);
        if (up) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

class DosShell : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(testsupport::BuildSampleBbs(SOURCE_DIR "/examples/bbs", dir.path(),
                                              {{"LocalLogon", "0"}}, MKHOST),
                  "");
    }
    testsupport::ProcessSetup DoorSetup(int port, std::map<std::string, std::string> extra) {
        testsupport::ProcessSetup setup;
        setup.argv = {VORNWHO};
        setup.cwd = dir.path().string();
        setup.env = {{"TAVRIN_COM1", "listen:127.0.0.1:" + std::to_string(port)},
                     {"SHELL", "/bin/sh"}};
        for (auto& [k, v] : extra) setup.env[k] = v;
        return setup;
    }
    std::unique_ptr<PtyProcess> StartDoor(int port, std::map<std::string, std::string> extra = {}) {
        return std::make_unique<PtyProcess>(DoorSetup(port, extra));
    }
    // The door as a BBS host starts it, with no terminal, publishing its console at `socket`.
    std::unique_ptr<ChildProcess> StartHostedDoor(int port) {
        auto door = std::make_unique<ChildProcess>(
            DoorSetup(port, {{"TAVRIN_CONSOLE", "none"}, {"TAVRIN_ATTACH", socket}}));
        EXPECT_TRUE(Listening(socket)) << door->Err();
        return door;
    }
    // A sysop console on a terminal of 30 rows and 100 columns, showing the door's screen.
    std::unique_ptr<PtyProcess> AttachConsole() {
        testsupport::ProcessSetup setup;
        setup.argv = {SYSOP_CONSOLE, socket};
        auto console = std::make_unique<PtyProcess>(setup, 30, 100);
        EXPECT_TRUE(console->WaitFor("pc/x")) << console->Output();
        return console;
    }
    std::string Prompt() const {
        return "Type \"EXIT\" to return to TAVRiN Version 2.67\r\n" +
               std::filesystem::canonical(dir.path()).string() + ">";
    }
    std::set<std::string> Files() const {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            names.insert(e.path().filename());
        return names;
    }

    testsupport::TempDir dir;
    std::string socket = dir / "door.sock";
};

// Alt-J: the caller is told, the sysop gets a shell with the kit's prompt on the door's
// terminal, which has only the terminal as its descriptors (never the caller's connection);
// what the caller types meanwhile is thrown away, and the call goes on to its normal end.
TEST_F(DosShell, AltJShellsToDosWhileTheCallerWaits) {
    for (const char* destination : {"EMS", "XMS", "file"}) {
        SCOPED_TRACE(destination);
        std::map<std::string, std::string> memory;
        if (std::string(destination) == "EMS") memory["TAVRIN_EMS"] = "512";
        if (std::string(destination) == "XMS") memory["TAVRIN_XMS"] = "512";
        const std::set<std::string> filesBefore = Files();
        const auto dropBefore = testsupport::ReadBytes(dir / "PCEDOOR.DA0");
        const int port = testsupport::FreeTcpPort();
        auto sysop = StartDoor(port, memory);
        Caller caller(port);
        ASSERT_TRUE(caller.ReadUntil("Press any key")) << caller.Received();
        ASSERT_TRUE(sysop->WaitFor("pc/x"));

        sysop->Type(kAltJ);
        ASSERT_TRUE(caller.ReadUntil("SysOp has left the building...")) << caller.Received();
        ASSERT_TRUE(sysop->WaitFor(Prompt())) << sysop->Output();
        caller.Send(std::string(300, 'k'));  // keys that must not reach the door

        sysop->Type(kListFds);
        ASSERT_TRUE(sysop->WaitFor("LISTED\r\n")) << sysop->Output();
        ExpectOnlyTheTerminal(sysop->Output());

        sysop->Type("EXIT\r");
        ASSERT_TRUE(caller.ReadUntil("Thnx for waiting.")) << caller.Received();
        std::this_thread::sleep_for(700ms);
        EXPECT_EQ(sysop->Wait(100ms), -1) << "the caller's keys from the shell's time were flushed";
        caller.Send("x");
        EXPECT_EQ(sysop->Wait(), 0);
        EXPECT_EQ(Files(), filesBefore) << "no swap file left behind";
        const auto dropAfter = testsupport::ReadBytes(dir / "PCEDOOR.DA0");
        ASSERT_EQ(dropAfter.size(), dropBefore.size());
        EXPECT_NE(std::filesystem::last_write_time(dir / "PCEDOOR.DA0"),
                  std::filesystem::file_time_type{});
        EXPECT_EQ(dropAfter[kTimeLeftOffset + 1], dropBefore[kTimeLeftOffset + 1]);
    }
}

}  // namespace

namespace {

// A door without a terminal, the sysop on the attached console: Alt-J there runs the shell on
// the console's terminal (at its size), with neither the caller's connection nor the console's
// socket among its descriptors, and EXIT brings the console back to the door's screen.
TEST_F(DosShell, AltJOnTheConsoleRunsTheShellThere) {
    const auto dropBefore = testsupport::ReadBytes(dir / "PCEDOOR.DA0");
    const int port = testsupport::FreeTcpPort();
    auto door = StartHostedDoor(port);
    Caller caller(port);
    ASSERT_TRUE(caller.ReadUntil("Press any key")) << caller.Received();
    auto console = AttachConsole();

    console->Type(kAltJ);
    ASSERT_TRUE(caller.ReadUntil("SysOp has left the building...")) << caller.Received();
    ASSERT_TRUE(console->WaitFor(Prompt())) << console->Output();
    const std::size_t shellStart = console->Output().find(Prompt());
    EXPECT_GT(shellStart, console->Output().rfind("\x1b[?1049l")) << "on the normal screen";

    console->Type("stty size; echo SI''ZED\r");
    ASSERT_TRUE(console->WaitFor("SIZED\r\n")) << console->Output();
    EXPECT_NE(console->Output().find("30 100\r\n", shellStart), std::string::npos)
        << "the pseudo-terminal has the console terminal's size";
    console->Type(kListFds);
    ASSERT_TRUE(console->WaitFor("LISTED\r\n")) << console->Output();
    ExpectOnlyTheTerminal(console->Output().substr(shellStart));

    console->Type("EXIT\r");
    ASSERT_TRUE(caller.ReadUntil("Thnx for waiting.")) << caller.Received();
    EXPECT_TRUE(console->WaitFor("Thnx for waiting.")) << "the door's screen again";
    EXPECT_GT(console->Output().rfind("\x1b[?1049h"), console->Output().rfind("LISTED"));
    std::this_thread::sleep_for(700ms);
    caller.Send("x");
    EXPECT_TRUE(console->WaitFor("the door ended with exit code 0.")) << console->Output();
    EXPECT_EQ(console->Wait(), 0);
    EXPECT_EQ(door->Wait(), 0) << door->Err();
    const auto dropAfter = testsupport::ReadBytes(dir / "PCEDOOR.DA0");
    ASSERT_EQ(dropAfter.size(), dropBefore.size());
    EXPECT_EQ(dropAfter[kTimeLeftOffset + 1], dropBefore[kTimeLeftOffset + 1]);
}

// A door with a terminal of its own and a console attached: the shell runs where Alt-J was
// pressed.
TEST_F(DosShell, WithTerminalAndConsoleTheShellGoesWhereAltJWasPressed) {
    const int port = testsupport::FreeTcpPort();
    auto door = StartDoor(port, {{"TAVRIN_ATTACH", socket}});
    ASSERT_TRUE(Listening(socket));
    Caller caller(port);
    ASSERT_TRUE(caller.ReadUntil("Press any key")) << caller.Received();
    ASSERT_TRUE(door->WaitFor("pc/x"));
    auto console = AttachConsole();

    door->Type(kAltJ);
    ASSERT_TRUE(door->WaitFor(Prompt())) << door->Output();
    door->Type("echo AT''DOOR\r");
    ASSERT_TRUE(door->WaitFor("ATDOOR\r\n")) << door->Output();
    door->Type("EXIT\r");
    ASSERT_TRUE(caller.ReadUntil("Thnx for waiting.")) << caller.Received();
    EXPECT_EQ(console->Output().find("Type \"EXIT\""), std::string::npos) << console->Output();

    std::this_thread::sleep_for(700ms);
    console->Type(kAltJ);
    ASSERT_TRUE(console->WaitFor(Prompt())) << console->Output();
    console->Type("echo AT''CONSOLE\r");
    ASSERT_TRUE(console->WaitFor("ATCONSOLE\r\n")) << console->Output();
    EXPECT_EQ(door->Output().find("ATCONSOLE"), std::string::npos) << door->Output();
    console->Type("EXIT\r");
    ASSERT_TRUE(caller.ReadUntil("Thnx for waiting.", 10s, 2)) << caller.Received();
    std::this_thread::sleep_for(700ms);
    caller.Send("x");
    EXPECT_EQ(door->Wait(), 0);
    EXPECT_EQ(console->Wait(), 0);
}

// A console that detaches while the shell runs leaves it running, and the caller waiting; the
// next console gets the shell, with what it wrote meanwhile.
TEST_F(DosShell, TheShellOutlivesADetachedConsole) {
    const int port = testsupport::FreeTcpPort();
    auto door = StartHostedDoor(port);
    Caller caller(port);
    ASSERT_TRUE(caller.ReadUntil("Press any key")) << caller.Received();
    auto first = AttachConsole();
    first->Type(kAltJ);
    ASSERT_TRUE(first->WaitFor(Prompt())) << first->Output();
    first->Type("sleep 1; echo WHILE''AWAY\r");
    first->Type(kDetach);
    EXPECT_TRUE(first->WaitFor("the door's shell goes on running")) << first->Output();
    EXPECT_EQ(first->Wait(), 0);
    EXPECT_EQ(first->Output().find("WHILEAWAY"), std::string::npos);

    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(door->Wait(100ms), -1) << "the door waits for its shell";
    EXPECT_FALSE(caller.ReadUntil("Thnx for waiting.", 100ms));
    auto second = AttachConsole();
    EXPECT_TRUE(second->WaitFor("WHILEAWAY\r\n")) << second->Output();
    second->Type("EXIT\r");
    ASSERT_TRUE(caller.ReadUntil("Thnx for waiting.")) << caller.Received();
    std::this_thread::sleep_for(700ms);
    caller.Send("x");
    EXPECT_EQ(second->Wait(), 0);
    EXPECT_EQ(door->Wait(), 0) << door->Err();
}

}  // namespace
