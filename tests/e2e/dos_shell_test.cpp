// The sysop's DOS shell (Alt-J) in the real program: a caller on loopback telnet, the sysop
// on a pty, the shell a real one on the sysop's terminal.
#include <gtest/gtest.h>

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
using testsupport::PtyProcess;

const std::string kAltJ =
    "\x1b"
    "j";
constexpr std::size_t kTimeLeftOffset = 1317;

class DosShell : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(testsupport::BuildSampleBbs(SOURCE_DIR "/examples/bbs", dir.path(),
                                              {{"LocalLogon", "0"}}, MKHOST),
                  "");
    }
    std::unique_ptr<PtyProcess> StartDoor(int port, std::map<std::string, std::string> extra = {}) {
        testsupport::ProcessSetup setup;
        setup.argv = {VORNWHO};
        setup.cwd = dir.path().string();
        setup.env = {{"TAVRIN_COM1", "listen:127.0.0.1:" + std::to_string(port)},
                     {"SHELL", "/bin/sh"}};
        for (auto& [k, v] : extra) setup.env[k] = v;
        return std::make_unique<PtyProcess>(setup);
    }
    std::set<std::string> Files() const {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            names.insert(e.path().filename());
        return names;
    }

    testsupport::TempDir dir;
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
        ASSERT_TRUE(sysop->WaitFor("Type \"EXIT\" to return to TAVRiN Version 2.67\r\n" +
                                   std::filesystem::canonical(dir.path()).string() + ">"))
            << sysop->Output();
        caller.Send(std::string(300, 'k'));  // keys that must not reach the door

        // What the shell holds open, and its PROMPT.
        sysop->Type("ls -l /proc/$$/fd; echo \"[$PROMPT]\"; echo LIST''ED\r");
        ASSERT_TRUE(sysop->WaitFor("LISTED\r\n")) << sysop->Output();
        const std::string& out = sysop->Output();
        EXPECT_NE(out.find("[Type \"EXIT\" to return to TAVRiN Version 2.67$_$p$g]"),
                  std::string::npos);
        const std::regex line(" ([0-9]+) -> ([^\r\n]*)");
        std::set<int> fds;
        for (auto it = std::sregex_iterator(out.begin(), out.end(), line);
             it != std::sregex_iterator(); ++it) {
            const std::string target = (*it)[2];
            EXPECT_EQ(target.find("socket"), std::string::npos)
                << "fd " << (*it)[1] << ": " << target;
            EXPECT_TRUE(target.find("/dev/pts/") == 0 || target == "/dev/tty")
                << "fd " << (*it)[1] << ": " << target;
            fds.insert(std::stoi((*it)[1]));
        }
        EXPECT_TRUE(fds.count(0) && fds.count(1) && fds.count(2));
        for (int fd : fds) EXPECT_TRUE(fd <= 2 || fd >= 10) << "fd " << fd << " came from the door";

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
