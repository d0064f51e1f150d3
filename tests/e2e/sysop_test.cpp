// The sysop at the door's own terminal while a caller is on the line: the real program, the
// sample BBS with a remote logon, a caller over loopback telnet and the sysop on a pty.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "tests/support/caller.h"
#include "tests/support/process.h"
#include "tests/support/sample_bbs.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Caller;
using testsupport::PtyProcess;

// The sysop's terminal keys, as an xterm sends them.
const std::string kAltC =
    "\x1b"
    "c";
const std::string kAltQ =
    "\x1b"
    "q";
const std::string kAltL =
    "\x1b"
    "l";
const std::string kShiftPgUp = "\x1b[5;2~";
const std::string kShiftPgDn = "\x1b[6;2~";
const std::string kShiftUp = "\x1b[1;2A";
const std::string kShiftRight = "\x1b[1;2C";
// The sample's chat colours (palette entries 5 and 6): the sysop's and the caller's.
const std::string kSysopColour = "\x1b[0;1;33m";
const std::string kCallerColour = "\x1b[0;1;36m";

class Sysop : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(
            testsupport::BuildSampleBbs(SOURCE_DIR "/examples/bbs", dir.path(),
                                        {{"LocalLogon", "0"}, {"SecurityLevel", "110"}}, MKHOST),
            "");
    }
    // The door with the caller's line behind COM1 and the sysop on a pty; `more` adds to the
    // machine's settings.
    std::unique_ptr<PtyProcess> StartDoor(const std::string& line,
                                          const std::map<std::string, std::string>& more = {}) {
        testsupport::ProcessSetup setup;
        setup.argv = {VORNWHO};
        setup.cwd = dir.path().string();
        setup.env = {{"TAVRIN_COM1", line}, {"TAVRIN_SCREEN_DUMP", dir / "screen.dump"}};
        for (const auto& [k, v] : more) setup.env[k] = v;
        return std::make_unique<PtyProcess>(setup);
    }
    std::uint16_t WrittenBack(std::size_t offset) {
        auto b = testsupport::ReadBytes(dir / "PCEDOOR.DA0");
        return static_cast<std::uint16_t>(b[offset] | (b[offset + 1] << 8));
    }

    testsupport::TempDir dir;
};

// Both sides type into one chat, each in its colour on both screens; a backspace from either
// side erases on both; either side's ESC ends the chat and the door goes on waiting.
TEST_F(Sysop, ChatBetweenTheSysopAndTheCaller) {
    const int port = testsupport::FreeTcpPort();
    auto sysop = StartDoor("listen:127.0.0.1:" + std::to_string(port));
    Caller caller(port);
    ASSERT_TRUE(caller.ReadUntil("Press any key"));
    ASSERT_TRUE(sysop->WaitFor("pc/x"));
    // Each key comes back to the caller in its side's colour; `seen` counts each echo so far.
    std::map<std::string, int> seen;
    auto sysopTypes = [&](const std::string& keys, const std::string& echo) {
        sysop->Type(keys);
        ASSERT_TRUE(caller.ReadUntil(echo, 10s, ++seen[echo])) << caller.Received();
    };
    auto callerTypes = [&](const std::string& keys, const std::string& echo) {
        caller.Send(keys);
        ASSERT_TRUE(caller.ReadUntil(echo, 10s, ++seen[echo])) << caller.Received();
    };
    sysop->Type(kAltC);
    std::this_thread::sleep_for(100ms);  // the chat has begun
    callerTypes("h", kCallerColour + "h");
    callerTypes("i", kCallerColour + "i");
    callerTypes("\b", "\x1b[1D " + kCallerColour + "\b");
    sysopTypes("y", kSysopColour + "y");
    sysopTypes("o", kSysopColour + "o");
    sysopTypes("\x7f", "\x1b[1D " + kSysopColour + "\b");  // the terminal's backspace
    callerTypes("\x1b", kCallerColour + "\x1b");           // the caller ends it

    sysop->Type(kAltC);  // and again, ended by the sysop this time
    std::this_thread::sleep_for(100ms);
    callerTypes("!", kCallerColour + "!");
    sysop->Type("\x1b");
    std::this_thread::sleep_for(200ms);  // a lone ESC is the Esc key after a moment
    ASSERT_TRUE(caller.ReadUntil(kSysopColour + "\x1b", 10s, ++seen[kSysopColour + "\x1b"]))
        << caller.Received();

    caller.Send("x");  // the wait goes on after the chat: a key ends the door
    EXPECT_EQ(sysop->Wait(), 0);
    // The sysop's screen: "h", "y" and "!" stayed, each in its side's colour.
    const auto dump = testsupport::ReadBytes(dir / "screen.dump");
    const std::string text(dump.begin(), dump.end());
    const std::size_t at = text.find("hy");
    ASSERT_NE(at, std::string::npos) << text;
    const std::size_t row = std::count(text.begin(), text.begin() + at, '\n');
    const std::size_t column = at - (text.rfind('\n', at) + 1);
    std::size_t attrRow = text.find("\n\n") + 2;
    for (std::size_t r = 0; r < row; ++r) attrRow = text.find('\n', attrRow) + 1;
    EXPECT_EQ(text.substr(attrRow + column * 2, 4), "0B0E") << "light cyan, then yellow";
}

// During chat the sysop's hot keys still act and never reach the chat, and a caller who
// hangs up ends the door with 99 from within the chat.
TEST_F(Sysop, HotKeysActDuringChatAndAHangUpEndsIt) {
    const int port = testsupport::FreeTcpPort();
    auto sysop = StartDoor("listen:127.0.0.1:" + std::to_string(port));
    auto caller = std::make_unique<Caller>(port);
    ASSERT_TRUE(caller->ReadUntil("Press any key"));
    ASSERT_TRUE(sysop->WaitFor("pc/x"));
    sysop->Type(kAltC);
    std::this_thread::sleep_for(100ms);
    const std::size_t before = caller->Received().size();
    sysop->Type("\x1bOQ");  // F2: the activity page
    ASSERT_TRUE(sysop->WaitFor("LvL [")) << "page 2 on the sysop's screen";
    caller->Send("h");
    ASSERT_TRUE(caller->ReadUntil(kCallerColour + "h"));
    EXPECT_EQ(caller->Received().substr(before), kCallerColour + "h") << "nothing of F2";
    caller.reset();  // hangs up in the middle of the chat
    EXPECT_EQ(sysop->Wait(), 99);
}

// Alt-Q ends the door with exit code 1 and keeps the line: the host that handed the caller
// over can go on using the connection.
// Over the UART and over the FOSSIL driver alike: "Poff!" reaches the caller, and the line
// stays up for the host.
TEST_F(Sysop, ThrowOutKeepsTheLineUp) {
    const struct {
        const char* path;
        const char* commType;
        std::map<std::string, std::string> settings;
    } paths[] = {{"UART", "0", {}}, {"FOSSIL", "3", {{"TAVRIN_FOSSIL", "1"}}}};
    for (const auto& path : paths) {
        SCOPED_TRACE(path.path);
        ASSERT_EQ(testsupport::BuildSampleBbs(
                      SOURCE_DIR "/examples/bbs", dir.path(),
                      {{"LocalLogon", "0"}, {"SecurityLevel", "110"}, {"CommType", path.commType}},
                      MKHOST),
                  "");
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        const int hostEnd = pair[0], callerEnd = pair[1];
        const int doorEnd = dup(hostEnd);  // without close-on-exec: the door inherits it
        auto sysop = StartDoor("fd:" + std::to_string(doorEnd), path.settings);
        close(doorEnd);
        std::string received;
        auto readUntil = [&](const std::string& text) {
            char buf[4096];
            for (auto until = std::chrono::steady_clock::now() + 10s;
                 received.find(text) == std::string::npos &&
                 std::chrono::steady_clock::now() < until;) {
                const ssize_t n = recv(callerEnd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0)
                    received.append(buf, static_cast<std::size_t>(n));
                else
                    std::this_thread::sleep_for(5ms);
            }
            return received.find(text) != std::string::npos;
        };
        ASSERT_TRUE(readUntil("Press any key"));
        ASSERT_TRUE(sysop->WaitFor("pc/x"));
        sysop->Type(kAltQ);
        EXPECT_EQ(sysop->Wait(), 1);
        EXPECT_TRUE(
            readUntil("The Sysop is throwing you out of the door!\r\n"
                      "Standby as control returns to The Quiet Lighthouse\r\n"
                      "5 4 3 2 1 Poff!"))
            << received;
        const std::string back = "back at the board";
        ASSERT_EQ(send(hostEnd, back.data(), back.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(back.size()))
            << "the host's end is still connected";
        EXPECT_TRUE(readUntil(back)) << "the caller is still there";
        close(hostEnd);
        close(callerEnd);
    }
}

TEST_F(Sysop, LockOutWritesLevelZeroBack) {
    const int port = testsupport::FreeTcpPort();
    auto sysop = StartDoor("listen:127.0.0.1:" + std::to_string(port));
    Caller caller(port);
    ASSERT_TRUE(caller.ReadUntil("Press any key"));
    ASSERT_TRUE(sysop->WaitFor("pc/x"));
    sysop->Type(kAltL);
    EXPECT_EQ(sysop->Wait(), 0);
    EXPECT_TRUE(caller.ReadUntilClosed()) << "hung up";
    EXPECT_EQ(WrittenBack(1143), 0) << "SecurityLevel";
}

// The level and time keys with Shift, as the terminal reports it, reach the host through the
// drop file.
TEST_F(Sysop, ShiftedLevelAndTimeKeysAreWrittenBack) {
    const int port = testsupport::FreeTcpPort();
    auto sysop = StartDoor("listen:127.0.0.1:" + std::to_string(port));
    Caller caller(port);
    ASSERT_TRUE(caller.ReadUntil("Press any key"));
    ASSERT_TRUE(sysop->WaitFor("pc/x"));
    for (const std::string& key : {kShiftPgUp, kShiftPgUp, kShiftPgDn, kShiftUp, kShiftRight}) {
        sysop->Type(key);
        std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(200ms);
    caller.Send("x");
    EXPECT_EQ(sysop->Wait(), 0);
    EXPECT_EQ(WrittenBack(1143), 115) << "SecurityLevel: +5 +5 -5";
    const auto left = static_cast<std::int16_t>(WrittenBack(1317));
    EXPECT_TRUE(left == 45 + 6 || left == 45 + 5) << "TimeLeft: +1 +5, a minute may pass: " << left;
}

}  // namespace
