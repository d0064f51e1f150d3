// The door serving a caller on a telnet connection: the real program, the sample BBS with a
// remote logon, and a scripted caller over loopback.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "pc/video/cp437.h"
#include "tests/support/caller.h"
#include "tests/support/process.h"
#include "tests/support/sample_bbs.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Caller;

std::string Slurp(const std::string& path) {
    auto bytes = testsupport::ReadBytes(path);
    return {bytes.begin(), bytes.end()};
}

// The telnet negotiation the door opens with: WILL ECHO, WILL SGA, DO SGA, WILL BINARY,
// DO BINARY.
const std::string kNegotiation("\xff\xfb\x01\xff\xfb\x03\xff\xfd\x03\xff\xfb\x00\xff\xfd\x00", 15);

class Remote : public ::testing::Test {
  protected:
    // The sample BBS, its caller calling in on COM1; `edits` replace lines of the drop file.
    void SetUp() override { MakeBbs({}); }

    void MakeBbs(const std::map<std::string, std::string>& edits) {
        std::map<std::string, std::string> fields = {{"LocalLogon", "0"}, {"BaudRate", "28800"}};
        for (const auto& [k, v] : pathEdits) fields[k] = v;
        for (const auto& [k, v] : edits) fields[k] = v;
        ASSERT_EQ(
            testsupport::BuildSampleBbs(SOURCE_DIR "/examples/bbs", dir.path(), fields, MKHOST),
            "");
    }

    std::unique_ptr<testsupport::ChildProcess> StartDoor(std::vector<std::string> args = {},
                                                         bool virtualClock = true) {
        port = testsupport::FreeTcpPort();
        testsupport::ProcessSetup setup;
        setup.argv = {VORNWHO};
        setup.argv.insert(setup.argv.end(), args.begin(), args.end());
        setup.cwd = dir.path().string();
        setup.env = {{"TAVRIN_COM1", "listen:127.0.0.1:" + std::to_string(port)},
                     {"TAVRIN_CONSOLE", "none"},
                     {"TAVRIN_SCREEN_DUMP", dir / "screen.dump"}};
        for (const auto& [k, v] : pathEnv) setup.env[k] = v;
        if (virtualClock) setup.env["TAVRIN_CLOCK"] = "1996-01-05T21:05:03";
        return std::make_unique<testsupport::ChildProcess>(setup);
    }

    // A long WHO screen: 40 bytes a line, and a last line of its own.
    void WriteBigWhoScreen(int lines = 40000) {
        std::ofstream big(dir / "VN!WHO.ANS", std::ios::binary);
        for (int i = 0; i < lines; ++i) big << "\x1b[0;36mThe quick brown fox jumps over it.\r\n";
        big << kLastLine << "\r\n";
    }
    static constexpr const char* kLastLine = "That was the whole screen.";

    std::int16_t TimeLeftWrittenBack() {
        auto b = testsupport::ReadBytes(dir / "PCEDOOR.DA0");
        return static_cast<std::int16_t>(b[1317] | (b[1318] << 8));
    }

    // A caller who reads nothing, connected to the door through a socket the door inherits
    // (fd:N) with a small send buffer, so that the connection is full after a few hundred
    // kilobytes however slow the build is.
    std::pair<std::unique_ptr<Caller>, std::unique_ptr<testsupport::ChildProcess>>
    StartDoorForAStoppedReader(const std::vector<std::string>& args, bool virtualClock) {
        int port = 0;
        const int listener = testsupport::ListenOnLoopback(port);
        auto caller = std::make_unique<Caller>(port, 10s, /*receiveBuffer=*/4096);
        doorEnd = accept(listener, nullptr, nullptr);
        close(listener);
        const int sendBuffer = 65536;
        setsockopt(doorEnd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);

        testsupport::ProcessSetup setup;
        setup.argv = {VORNWHO};
        setup.argv.insert(setup.argv.end(), args.begin(), args.end());
        setup.cwd = dir.path().string();
        setup.env = {{"TAVRIN_COM1", "fd:" + std::to_string(doorEnd)},
                     {"TAVRIN_CONSOLE", "none"},
                     {"TAVRIN_SCREEN_DUMP", dir / "screen.dump"}};
        if (virtualClock) setup.env["TAVRIN_CLOCK"] = "1996-01-05T21:05:03";
        return {std::move(caller), std::make_unique<testsupport::ChildProcess>(setup)};
    }
    void TearDown() override {
        if (doorEnd >= 0) close(doorEnd);
    }

    testsupport::TempDir dir;
    int port = 0;
    int doorEnd = -1;  // our copy of the door's end of a connection it inherits
    // How the door reaches the caller: drop file fields and machine settings (the UART
    // unless they say otherwise).
    std::map<std::string, std::string> pathEdits;
    std::map<std::string, std::string> pathEnv;
};

// The same caller over the FOSSIL driver: the drop file asks for it (CommType 3) and the
// machine has one serving COM1.
class RemoteOverFossil : public Remote {
  protected:
    void SetUp() override {
        pathEdits = {{"CommType", "3"}};
        pathEnv = {{"TAVRIN_FOSSIL", "1"}};
        Remote::SetUp();
    }
};

// What a caller on a UTF-8 terminal received, back in code page 437 and without the ESC[H
// after each ESC[2J: what a BBS client would have received. Says where it is not.
std::string BackToCp437(std::string_view utf8) {
    std::string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xE0 ? 3 : 2;  // CP437 needs no 4
        if ((lead >= 0x80 && lead < 0xC0) || lead >= 0xF0 || i + length > utf8.size())
            return "not UTF-8 at byte " + std::to_string(i);
        char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1F : lead & 0x0F;
        for (std::size_t k = 1; k < length; ++k)
            c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        const int byte = pc::video::UnicodeToCp437(c);
        if (byte < 0) return "no PC glyph at byte " + std::to_string(i);
        out += static_cast<char>(byte);
        i += length;
        if (out.ends_with("\x1b[2J")) {
            if (utf8.substr(i, 3) != "\x1b[H")
                return "ESC[2J without ESC[H at " + std::to_string(i);
            i += 3;
        }
    }
    return out;
}

// To record anew after a deliberate change of the sample or the door:
// TAVRIN_RECORD_GOLDEN=1 build/tests/e2e_tests --gtest_filter=Remote.WhoScreen*
TEST_F(Remote, WhoScreenBytesMatchTheRecording) {
    auto door = StartDoor();
    Caller caller(port);
    ASSERT_TRUE(caller.Connected());
    ASSERT_TRUE(caller.ReadUntil("pc/x\x1b[0m\x1b[0;36m! \r\n")) << caller.Received();
    caller.Send("x");
    EXPECT_TRUE(caller.ReadUntilClosed()) << "the door hands the caller back";
    EXPECT_EQ(door->Wait(), 0) << door->Err();

    const std::string golden = SOURCE_DIR "/tests/e2e/golden/remote_who.bytes";
    if (std::getenv("TAVRIN_RECORD_GOLDEN")) {
        std::ofstream(golden, std::ios::binary) << caller.Received();
        GTEST_SKIP() << "recorded " << golden;
    }
    EXPECT_EQ(caller.Received(), Slurp(golden));
    EXPECT_TRUE(caller.Received().starts_with(kNegotiation));
    EXPECT_EQ(TimeLeftWrittenBack(), 45);
}

// With the line's utf8 option a caller on telnet in a UTF-8 terminal gets the recorded screen
// with the PC's glyphs as UTF-8, and each ESC[2J followed by ESC[H.
TEST_F(Remote, Utf8CallerGetsTheRecordedScreenAsUtf8) {
    port = testsupport::FreeTcpPort();
    testsupport::ProcessSetup setup;
    setup.argv = {VORNWHO};
    setup.cwd = dir.path().string();
    setup.env = {{"TAVRIN_COM1", "listen:127.0.0.1:" + std::to_string(port) + ",utf8"},
                 {"TAVRIN_CONSOLE", "none"},
                 {"TAVRIN_CLOCK", "1996-01-05T21:05:03"}};
    testsupport::ChildProcess door(setup);
    Caller caller(port);
    ASSERT_TRUE(caller.ReadUntil("pc/x\x1b[0m\x1b[0;36m! \r\n")) << caller.Received();
    caller.Send("x");
    EXPECT_TRUE(caller.ReadUntilClosed());
    EXPECT_EQ(door.Wait(), 0) << door.Err();

    const std::string golden = Slurp(SOURCE_DIR "/tests/e2e/golden/remote_who.bytes");
    const std::string& got = caller.Received();
    ASSERT_TRUE(got.starts_with(kNegotiation));
    EXPECT_NE(got.find("\u2554\u2550\u2550\u2550"), std::string::npos) << "the box as UTF-8";
    EXPECT_EQ(BackToCp437(got.substr(kNegotiation.size())), golden.substr(kNegotiation.size()));
}

// The caller on standard input and output with the utf8 option: the same screen on standard
// output, and what the door has to say (the switch help here) on standard error.
TEST_F(Remote, Utf8CallerOnStandardOutput) {
    testsupport::ProcessSetup setup;
    setup.argv = {VORNWHO};
    setup.cwd = dir.path().string();
    setup.env = {{"TAVRIN_COM1", "stdio,utf8"},
                 {"TAVRIN_CONSOLE", "none"},
                 {"TAVRIN_CLOCK", "1996-01-05T21:05:03"}};
    setup.input = "x";
    setup.keepInputOpen = true;  // the end of input would be the caller hanging up
    auto r = testsupport::RunProcess(setup);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string golden = Slurp(SOURCE_DIR "/tests/e2e/golden/remote_who.bytes");
    EXPECT_EQ(BackToCp437(r.out), golden.substr(kNegotiation.size()));

    setup.argv.push_back("-?");
    r = testsupport::RunProcess(setup);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "") << "nothing but the screen reaches the caller";
    EXPECT_NE(r.err.find("Valid command line switches"), std::string::npos) << r.err;
}

// Over FOSSIL the caller gets what the UART path gives, byte for byte, and a key ends it.
TEST_F(RemoteOverFossil, WhoScreenBytesMatchTheUartRecording) {
    auto door = StartDoor();
    Caller caller(port);
    ASSERT_TRUE(caller.ReadUntil("pc/x\x1b[0m\x1b[0;36m! \r\n")) << caller.Received();
    caller.Send("x");
    EXPECT_TRUE(caller.ReadUntilClosed()) << "the door hands the caller back";
    EXPECT_EQ(door->Wait(), 0) << door->Err();
    EXPECT_EQ(caller.Received(), Slurp(SOURCE_DIR "/tests/e2e/golden/remote_who.bytes"));
    EXPECT_EQ(TimeLeftWrittenBack(), 45);
}

TEST_F(RemoteOverFossil, CallerWhoHangsUpEndsTheDoorWith99) {
    auto door = StartDoor();
    {
        Caller caller(port);
        ASSERT_TRUE(caller.ReadUntil("Press any key"));
    }
    EXPECT_EQ(door->Wait(), 99);
    EXPECT_NE(door->Out().find("No carrier..., Exiting with error level 99."), std::string::npos)
        << door->Out();
    EXPECT_EQ(TimeLeftWrittenBack(), 45) << "the drop file is still written back";
}

// The door's last text before it hands back leaves the driver's buffer at the close.
TEST_F(RemoteOverFossil, TheTimeLimitTextReachesTheCaller) {
    MakeBbs({{"TimeLeft", "3"}});
    auto door = StartDoor();
    Caller caller(port);
    EXPECT_TRUE(caller.ReadUntilClosed(20s));
    EXPECT_EQ(door->Wait(), 0);
    EXPECT_TRUE(
        caller.Received().ends_with("\r\nYour time limit has expired, please call back tomorrow."))
        << caller.Received().substr(caller.Received().size() - 100);
}

// The drop file and the machine must agree on the driver: without one serving the caller's
// port a FOSSIL call cannot open it (2950), and a port the driver serves has no UART (8906).
TEST_F(Remote, CallerPortNeedsTheDriverTheDropFileAsksFor) {
    const struct {
        const char* fossil;  // TAVRIN_FOSSIL
        const char* commType;
        int exitCode;
    } cases[] = {{nullptr, "3", 134}, {"2", "3", 134}, {"1", "0", 202}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("TAVRIN_FOSSIL=") + (c.fossil ? c.fossil : "") + ", CommType " +
                     c.commType);
        MakeBbs({{"CommType", c.commType}});
        pathEnv.clear();
        if (c.fossil) pathEnv["TAVRIN_FOSSIL"] = c.fossil;
        auto door = StartDoor();
        Caller caller(port);
        EXPECT_EQ(door->Wait(), c.exitCode);
        EXPECT_NE(door->Out().find("Failed to open port..."), std::string::npos) << door->Out();
        EXPECT_NE(door->Out().find("Error code: " + std::to_string(c.exitCode)), std::string::npos)
            << door->Out();
        EXPECT_TRUE(caller.ReadUntilClosed());
        EXPECT_EQ(caller.Received(), kNegotiation) << "the caller sees nothing of it";
    }
}

// A terminal sends a cursor key's sequence in one segment; the bytes behind its first one are
// in the door's reach at once and must not wait for a deadline (on the virtual clock a wait
// for one would cost the call its minutes).
TEST_F(Remote, KeysSentInOneSegmentAreTakenAtOnce) {
    for (const std::string& keys :
         {std::string("\x1b[A"), std::string("\x1bx"), std::string("\0x", 2)}) {
        SCOPED_TRACE(testing::PrintToString(keys));
        MakeBbs({});
        auto door = StartDoor();
        Caller caller(port);
        ASSERT_TRUE(caller.ReadUntil("Press any key"));
        caller.Send(keys);
        EXPECT_TRUE(caller.ReadUntilClosed(20s));
        EXPECT_EQ(door->Wait(), 0);
        EXPECT_EQ(TimeLeftWrittenBack(), 45) << "no minute of the call lost";
    }
}

// The sysop watches on a terminal while the caller is on the line: the sysop sees the same
// screen under the status bar, and a key of the sysop's ends the door as well.
TEST_F(Remote, SysopKeyEndsTheDoorWhileTheCallerWatches) {
    port = testsupport::FreeTcpPort();
    testsupport::ProcessSetup setup;
    setup.argv = {VORNWHO};
    setup.cwd = dir.path().string();
    setup.env = {{"TAVRIN_COM1", "listen:127.0.0.1:" + std::to_string(port)},
                 {"TAVRIN_SCREEN_DUMP", dir / "screen.dump"}};
    testsupport::PtyProcess sysop(setup);
    Caller caller(port);
    ASSERT_TRUE(caller.ReadUntil("pc/x"));
    ASSERT_TRUE(sysop.WaitFor("pc/x")) << "the sysop's terminal shows the WHO screen too";
    sysop.Type("q");
    EXPECT_EQ(sysop.Wait(), 0);
    EXPECT_TRUE(caller.ReadUntilClosed()) << "the caller is handed back";
    const std::string dump = Slurp(dir / "screen.dump");
    EXPECT_NE(dump.find("Vorn!WHO v0.1b"), std::string::npos) << "the About page on the bar";
    EXPECT_NE(dump.find("Mira Halvorsen"), std::string::npos);
}

TEST_F(Remote, CallerWhoHangsUpEndsTheDoorWith99) {
    auto door = StartDoor();
    {
        Caller caller(port);
        ASSERT_TRUE(caller.ReadUntil("Press any key"));
    }  // hangs up while the door waits for the key
    EXPECT_EQ(door->Wait(), 99);
    EXPECT_NE(door->Out().find("No carrier..., Exiting with error level 99."), std::string::npos)
        << door->Out();
    EXPECT_EQ(TimeLeftWrittenBack(), 45) << "the drop file is still written back";
}

TEST_F(Remote, CallerWhoHangsUpMidScreenEndsTheDoorWith99) {
    MakeBbs({{"ScreenLines", "0"}});  // no More prompt
    WriteBigWhoScreen();
    auto door = StartDoor();
    {
        Caller caller(port);
        ASSERT_TRUE(caller.ReadUntil("quick brown fox"));
    }  // gone while the screen is still being sent
    // The door notices at its next hand-over to the connection (every 64 KiB of output),
    // long before the end of the screen.
    EXPECT_EQ(door->Wait(60s), 99);
    EXPECT_EQ(TimeLeftWrittenBack(), 45);
    const std::string screen = Slurp(dir / "screen.dump");
    EXPECT_NE(screen.find("No carrier..., Exiting with error level 99."), std::string::npos);
    EXPECT_EQ(screen.find(kLastLine), std::string::npos) << "the whole screen was shown";
}

TEST_F(Remote, CarrierCheckOffIgnoresADroppedLine) {
    auto door = StartDoor({"-C"});
    {
        Caller caller(port);
        ASSERT_TRUE(caller.ReadUntil("Press any key"));
    }
    // Nothing notices the line went: the wait runs into the inactivity time-out instead.
    EXPECT_EQ(door->Wait(), 0);
    const std::string dump = Slurp(dir / "screen.dump");
    EXPECT_NE(dump.find("TAVRiN: Inactivity occured at 21:08:0"), std::string::npos) << dump;
}

TEST_F(Remote, InactivityWarningThenTimeOut) {
    auto door = StartDoor();
    Caller caller(port);
    ASSERT_TRUE(caller.ReadUntil("pc/x"));
    EXPECT_TRUE(caller.ReadUntilClosed(20s)) << "hung up after the time-out";
    EXPECT_EQ(door->Wait(), 0);
    const std::string& got = caller.Received();
    const std::string warning = "Warning: Inactivity timeout in 60 sec.";
    const std::string expected = std::string("\x1b[1A\a\a") + warning + "\x1b[1B\x1b[" +
                                 std::to_string(warning.size()) + "D";
    const std::size_t at = got.find(expected);
    ASSERT_NE(at, std::string::npos) << got.substr(got.size() - 200);
    // After the warning: the time-out report, with the time and the long date of the
    // virtual clock three minutes into the wait.
    const std::string tail = got.substr(at + expected.size());
    EXPECT_TRUE(std::regex_match(
        tail, std::regex("\r\n\x1b\\[0;37mTAVRiN: Inactivity occured at 21:08:0[0-9] on "
                         "Friday January 5, 1996\\.")))
        << tail;
}

TEST_F(Remote, TwoMinuteWarningOnceThenExpiry) {
    MakeBbs({{"TimeLeft", "3"}});
    auto door = StartDoor();
    Caller caller(port);
    EXPECT_TRUE(caller.ReadUntilClosed(20s));
    EXPECT_EQ(door->Wait(), 0);
    const std::string& got = caller.Received();
    const std::string warning = "Warning: Less then 2 minutes remaining for this call.";
    const std::size_t at = got.find(warning);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(got.find(warning, at + 1), std::string::npos) << "warned once per call";
    EXPECT_TRUE(got.ends_with("\r\nYour time limit has expired, please call back tomorrow."))
        << got.substr(got.size() - 100);
    EXPECT_LE(TimeLeftWrittenBack(), 0);
}

// A local call looks at its time limit in its first wait: with no minutes left it ends at
// once, and with exactly two it is warned first.
TEST_F(Remote, LocalCallLooksAtItsTimeLimitAtOnce) {
    for (const int minutes : {0, 2}) {
        SCOPED_TRACE(minutes);
        MakeBbs({{"LocalLogon", "1"}, {"TimeLeft", std::to_string(minutes)}});
        testsupport::ProcessSetup setup;
        setup.argv = {VORNWHO};
        setup.cwd = dir.path().string();
        setup.keepInputOpen = true;  // no key comes
        setup.env = {{"TAVRIN_CONSOLE", "none"},
                     {"TAVRIN_SCREEN_DUMP", dir / "screen.dump"},
                     {"TAVRIN_CLOCK", "1996-01-05T21:05:03"}};
        testsupport::ChildProcess door(setup);
        EXPECT_EQ(door.Wait(), 0);
        const std::string dump = Slurp(dir / "screen.dump");
        EXPECT_NE(dump.find("Your time limit has expired"), std::string::npos) << dump;
        EXPECT_EQ(dump.find("Warning: Less then 2 minutes") != std::string::npos, minutes == 2);
        EXPECT_EQ(TimeLeftWrittenBack(), 0);
    }
}

TEST_F(Remote, SignalWhileCallerWaitsStillWritesBack) {
    auto door = StartDoor({}, /*virtualClock=*/false);
    Caller caller(port);
    ASSERT_TRUE(caller.ReadUntil("pc/x"));
    kill(door->Pid(), SIGTERM);
    EXPECT_EQ(door->Wait(), 128 + SIGTERM);
    EXPECT_EQ(TimeLeftWrittenBack(), 45);
}

// Past what libtelnet buffers, a subnegotiation without its end is a protocol error: the call
// ends, and nothing of it reaches the door as a key.
TEST_F(Remote, UnterminatedSubnegotiationEndsTheCallWith99) {
    auto door = StartDoor();
    Caller caller(port);
    ASSERT_TRUE(caller.ReadUntil("Press any key"));
    caller.Send("\xff\xfa\x18" + std::string(20000, 'x'));  // IAC SB TTYPE ...
    EXPECT_TRUE(caller.ReadUntilClosed());
    EXPECT_EQ(door->Wait(), 99);
}

// A telnet client outside binary mode ends a line with CR LF (RFC 854): one Enter, which
// answers one More prompt.
TEST_F(Remote, EnterFromAnNvtClientAnswersOneMorePrompt) {
    MakeBbs({{"ScreenLines", "5"}});  // a More prompt after every 4 lines
    {
        std::ofstream screen(dir / "VN!WHO.ANS", std::ios::binary);
        for (int i = 1; i <= 8; ++i) screen << "line " << i << "\r\n";
        screen << kLastLine << "\r\n";
    }
    auto door = StartDoor();
    Caller caller(port);  // never agrees to binary
    const std::string prompt = "More [Y/n] >";
    ASSERT_TRUE(caller.ReadUntil(prompt));
    caller.Send("\r\n");
    ASSERT_TRUE(caller.ReadUntil(prompt, 10s, 2));
    caller.Send("n");  // at the second prompt: the rest of the screen is not shown
    ASSERT_TRUE(caller.ReadUntil("Press any key"));
    caller.Send("x");
    EXPECT_TRUE(caller.ReadUntilClosed());
    EXPECT_EQ(door->Wait(), 0);
    EXPECT_EQ(caller.Received().find(kLastLine), std::string::npos)
        << "the LF answered the second prompt";
}

// Whether a TCP socket listens on 127.0.0.1:port, as /proc/net/tcp shows it (looked at, not
// touched, so that the door's own bind is never disturbed).
bool Listening(int port) {
    std::ifstream table("/proc/net/tcp");
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    for (std::string row; std::getline(table, row);) {
        std::istringstream fields(row);
        std::string slot, address, remote, state;
        fields >> slot >> address >> remote >> state;
        if (address == local && state == "0A") return true;
    }
    return false;
}

// A signal while the door waits for its caller ends it with 128 + the signal. Nothing ran:
// the host files stay as they were, and so does the sysop's terminal.
TEST_F(Remote, SignalWhileWaitingForTheCallerEndsWith128PlusIt) {
    const auto drop = testsupport::ReadBytes(dir / "PCEDOOR.DA0");
    for (int signo : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(strsignal(signo));
        port = testsupport::FreeTcpPort();
        testsupport::ProcessSetup setup;
        setup.argv = {VORNWHO};
        setup.cwd = dir.path().string();
        setup.env = {{"TAVRIN_COM1", "listen:127.0.0.1:" + std::to_string(port)}};
        testsupport::PtyProcess door(setup);
        bool listening = false;
        for (int i = 0; i < 1000 && !(listening = Listening(port)); ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(listening);
        termios before{};
        ASSERT_EQ(tcgetattr(door.Master(), &before), 0);
        // Listening, the door has its handlers; one signal that comes just before the accept
        // begins is not seen by it, so the signal is sent until the door ends.
        int code = -1;
        for (int i = 0; i < 200 && code < 0; ++i) {
            door.Signal(signo);
            code = door.Wait(50ms);
        }
        EXPECT_EQ(code, 128 + signo) << door.Output();
        termios after{};
        ASSERT_EQ(tcgetattr(door.Master(), &after), 0);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        EXPECT_EQ(door.Output().find("\x1b[?1049h"), std::string::npos) << "no screen drawn";
        EXPECT_EQ(testsupport::ReadBytes(dir / "PCEDOOR.DA0"), drop) << "nothing written back";
    }
}

// A caller who floods the door with keys is held back by the flow control, never makes the
// door hang, and the door takes the first key.
TEST_F(Remote, FloodOfKeysDoesNotHangTheDoor) {
    auto door = StartDoor();
    Caller caller(port);
    ASSERT_TRUE(caller.Connected());
    std::thread flood([&] {
        std::string mebibyte(1 << 20, 'k');
        caller.Send(mebibyte);
    });
    EXPECT_EQ(door->Wait(), 0);
    flood.join();  // the door's end stops the flood
}

// A caller who stops reading fills the connection; the door then waits for room without
// using the processor.
TEST_F(Remote, CallerWhoStopsReadingCostsNoCpu) {
    MakeBbs({{"ScreenLines", "0"}});  // no More prompt
    WriteBigWhoScreen(25000);         // 1 MB
    auto [caller, door] = StartDoorForAStoppedReader({}, /*virtualClock=*/false);
    ASSERT_TRUE(caller->Connected());

    // Wait until the door's output stops: the connection is full. Our copy of the door's end
    // tells how much waits in it, so that a door only kept from running by a busy machine is
    // not taken for one that waits.
    auto queued = [&] {
        int bytes = 0;
        ioctl(doorEnd, SIOCOUTQ, &bytes);
        return bytes;
    };
    bool full = false;
    for (int i = 0, last = -1; i < 300 && !full; ++i) {
        const double before = door->CpuSeconds();
        std::this_thread::sleep_for(200ms);
        const int now = queued();
        full = door->CpuSeconds() - before <= 0.01 && now > 0 && now == last;
        last = now;
    }
    ASSERT_TRUE(full) << "the door's output never came to a stop";
    const double before = door->CpuSeconds();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(door->CpuSeconds() - before, 0.01) << "CPU seconds in a second of waiting";
    EXPECT_EQ(door->Wait(10ms), -1) << "still there, waiting for room";
    // Reading again lets the rest of the screen through.
    EXPECT_TRUE(caller->ReadUntil("Press any key", 120s));
    caller->Send("x");
    EXPECT_EQ(door->Wait(), 0);
}

// A caller who stops reading and never hangs up is ended as an idle caller is: by the call's
// time limit, or with no time limit by the inactivity time-out; the goodbye texts that the
// full line cannot take are dropped, and the drop file is written back.
TEST_F(Remote, CallerWhoStopsReadingIsEndedByTheTimeLimitOrInactivity) {
    for (const bool timeLimit : {true, false}) {
        SCOPED_TRACE(timeLimit ? "time limit" : "-T");
        MakeBbs({{"ScreenLines", "0"}, {"TimeLeft", "1"}});
        WriteBigWhoScreen(25000);
        std::vector<std::string> args;
        if (!timeLimit) args.push_back("-T");
        auto [caller, door] = StartDoorForAStoppedReader(args, /*virtualClock=*/true);
        ASSERT_TRUE(caller->Connected());
        EXPECT_EQ(door->Wait(60s), 0) << door->Err();
        EXPECT_EQ(TimeLeftWrittenBack(), timeLimit ? 0 : 1);
        const std::string dump = Slurp(dir / "screen.dump");
        EXPECT_NE(dump.find(timeLimit ? "Your time limit has expired" : "Inactivity occured"),
                  std::string::npos)
            << dump;
        close(doorEnd);
        doorEnd = -1;
    }
}

}  // namespace
