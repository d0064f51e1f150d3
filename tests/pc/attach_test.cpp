#include "pc/attach/attach.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "pc/attach/protocol.h"
#include "pc/bios/keyboard.h"
#include "pc/clock/clock.h"
#include "pc/machine/machine.h"
#include "pc/scheduler/scheduler.h"
#include "pc/video/video.h"
#include "tests/support/sockets.h"
#include "tests/support/temp_dir.h"

namespace pc::attach {
namespace {

using testsupport::ConnectUnix;

int Listener(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = testsupport::UnixAddress(path);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return -1;
    return fd;
}

// The machine with its console's socket, and a console attached to it in this process.
class AttachedMachine : public ::testing::Test {
  protected:
    void SetUp() override {
        machine::Settings settings;
        settings.console = false;
        settings.copyStandardOutput = false;
        settings.attach = socket;
        std::string error;
        ASSERT_TRUE(machine::PowerOn(settings, error)) << error;
        bios::SetKeySource(-1);
        console = ConnectUnix(socket);
        ASSERT_GE(console, 0);
        Send(MessageType::kHello, HelloPayload(0));
        Wait();  // the door takes the hello and sends the screen
    }
    void TearDown() override {
        machine::PowerOff();
        if (console >= 0) close(console);
    }
    void Send(MessageType type, std::string_view payload) { SendOn(console, type, payload); }
    static void SendOn(int fd, MessageType type, std::string_view payload) {
        std::string bytes;
        AppendMessage(bytes, type, payload);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // One wait of the machine that cannot block for long.
    static void Wait() {
        scheduler::AddWakeup(clock::Now() + clock::kSecond / 5);
        scheduler::Idle();
    }
    // Everything the console has been sent so far; the byte count goes to `bytes`.
    std::vector<Message> Received(std::size_t* bytes = nullptr) {
        return ReceivedOn(console, reader, bytes);
    }
    static std::vector<Message> ReceivedOn(int fd, MessageReader& from,
                                           std::size_t* bytes = nullptr) {
        std::vector<Message> got;
        char buffer[65536];
        for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
            from.Feed({buffer, static_cast<std::size_t>(n)}, got);
            if (bytes) *bytes += static_cast<std::size_t>(n);
        }
        return got;
    }
    // The machine's wait for a child, as it waits, until `done` (at most about two seconds).
    static bool WaitAsForAChildUntil(const std::function<bool()>& done) {
        for (int i = 0; i < 100 && !done(); ++i) {
            pollfd fds[16];
            const int n = ChildWaitFds(fds, 16);
            poll(fds, static_cast<nfds_t>(n), 20);
            ChildReady(fds, n);
        }
        return done();
    }
    static std::string ScreenNow() {
        std::string message;
        AppendScreen(message);
        return message.substr(kHeaderBytes);
    }

    testsupport::TempDir dir;
    std::string socket = dir / "door.sock";
    int console = -1;
    MessageReader reader;
};

TEST_F(AttachedMachine, KeysFromTheConsoleAreNeverLostToAFullBuffer) {
    // More keys than the BIOS buffer holds, an F-key with Shift among them, and a lone ESC at
    // the end of the message, which is the Esc key at once.
    const std::string letters = "abcdefghijklmnopqrstuvwxyz0123456789";
    Send(MessageType::kKeys, letters + "\x1b[1;2P" + "\x1b");
    std::vector<bios::KeyWord> keys;
    bool shiftWithF1 = false;
    for (int i = 0; i < 200 && keys.size() < letters.size() + 2; ++i) {
        bios::KeyWord key;
        if (!bios::PeekKey(key)) {
            Wait();
            continue;
        }
        keys.push_back(bios::ReadKey());
        if (keys.back().scan == 0x54) shiftWithF1 = bios::ShiftFlags() & bios::kLeftShift;
    }
    ASSERT_EQ(keys.size(), letters.size() + 2);
    for (std::size_t i = 0; i < letters.size(); ++i)
        EXPECT_EQ(keys[i].ascii, letters[i]) << "key " << i;
    EXPECT_EQ(keys[letters.size()].scan, 0x54) << "Shift-F1";
    EXPECT_TRUE(shiftWithF1) << "the Shift flag held while Shift-F1 is handled";
    EXPECT_EQ(keys[letters.size() + 1].ascii, 0x1B);
}

TEST_F(AttachedMachine, AConsoleThatDoesNotReadNeverHoldsTheDoorUpAndCatchesUpLater) {
    std::size_t bytes = 0;
    Received(&bytes);
    const std::size_t screenBytes = kHeaderBytes + ScreenNow().size();
    constexpr int kChanges = 3000;
    for (int i = 0; i < kChanges; ++i) {
        video::SetCell(i % video::kColumns, 5,
                       {static_cast<std::uint8_t>('A' + i / video::kColumns % 26), 7});
        scheduler::NoteActivity();  // a busy program: the wait returns at once
        scheduler::Idle();
    }
    // Now the console reads: it gets whole messages, far fewer screens than changes, and at
    // the end the screen as it is.
    std::vector<Message> got;
    bool current = false;
    for (int i = 0; i < 1000 && !current; ++i) {
        for (Message& m : Received(&bytes)) got.push_back(std::move(m));
        current = !got.empty() && got.back().payload == ScreenNow();
        if (!current) Wait();
    }
    EXPECT_TRUE(current) << "the console caught up with the screen";
    EXPECT_EQ(reader.Held(), 0u);
    for (const Message& m : got) EXPECT_EQ(m.type, MessageType::kScreen);
    EXPECT_LT(bytes, kChanges * screenBytes / 4)
        << "screens the console could not take were dropped";
}

TEST_F(AttachedMachine, TheLastScreenAndTheExitCodeGoToTheConsole) {
    Received();
    video::SetCell(0, 0, {'Z', 0x1F});
    SendExit(143);
    const std::vector<Message> got = Received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].payload, ScreenNow());
    EXPECT_EQ(got[1], (Message{MessageType::kExit, "\x8f"}));
}

// What the descriptor has now, without waiting.
std::string ReadSome(int fd) {
    pollfd p{fd, POLLIN, 0};
    char bytes[256];
    if (poll(&p, 1, 0) != 1) return "";
    const ssize_t n = read(fd, bytes, sizeof bytes);
    return n > 0 ? std::string(bytes, static_cast<std::size_t>(n)) : "";
}

winsize SizeOf(int fd) {
    winsize ws{};
    ioctl(fd, TIOCGWINSZ, &ws);
    return ws;
}

// A shell on the console's pseudo-terminal, of the console terminal's size: the console's keys
// are its input and its output goes to the console as it comes, the last of it before the
// end; a console that takes over meanwhile gets the screen and then the shell; afterwards
// the console's keys are the door's again.
TEST_F(AttachedMachine, AShellOnTheConsoleIsRelayedBothWays) {
    Send(MessageType::kWindowSize, WindowSizePayload({30, 100}));
    Wait();
    Received();
    const int slave = StartShell();
    ASSERT_GE(slave, 0);
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);  // the shell's side sees the bytes as they are
    EXPECT_EQ(SizeOf(slave).ws_row, 30);
    EXPECT_EQ(SizeOf(slave).ws_col, 100);
    EXPECT_EQ(Received(), (std::vector<Message>{{MessageType::kShell, ""}}));

    const int taker = ConnectUnix(socket);
    ASSERT_GE(taker, 0);
    SendOn(taker, MessageType::kHello, HelloPayload(kTakeOver));
    MessageReader takerReader;
    std::vector<Message> got;
    EXPECT_TRUE(WaitAsForAChildUntil([&] {
        for (Message& m : ReceivedOn(taker, takerReader)) got.push_back(std::move(m));
        return got.size() >= 2;
    }));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (Message{MessageType::kScreen, ScreenNow()}));
    EXPECT_EQ(got[1], (Message{MessageType::kShell, ""}));
    EXPECT_EQ(Received(), (std::vector<Message>{{MessageType::kTakenOver, ""}}));
    close(console);
    console = taker;
    reader = std::move(takerReader);

    Send(MessageType::kKeys, "ls\r\x03\x1b[A");
    std::string typed;
    EXPECT_TRUE(WaitAsForAChildUntil([&] {
        typed += ReadSome(slave);
        return typed.size() >= 7;
    }));
    EXPECT_EQ(typed, "ls\r\x03\x1b[A") << "the terminal's bytes as typed";
    Send(MessageType::kWindowSize, WindowSizePayload({40, 120}));
    EXPECT_TRUE(WaitAsForAChildUntil([&] { return SizeOf(slave).ws_col == 120; }));
    EXPECT_EQ(SizeOf(slave).ws_row, 40);

    ASSERT_EQ(write(slave, "one", 3), 3);
    std::string shown;
    EXPECT_TRUE(WaitAsForAChildUntil([&] {
        for (const Message& m : Received())
            if (m.type == MessageType::kShellOutput) shown += m.payload;
        return shown == "one";
    })) << shown;
    ASSERT_EQ(write(slave, "last", 4), 4);
    EndShell();  // at once: what the shell wrote last is still relayed, before the end
    std::vector<Message> end = Received();
    ASSERT_FALSE(end.empty());
    EXPECT_EQ(end.back(), (Message{MessageType::kShellEnd, ""}));
    end.pop_back();
    for (const Message& m : end) {
        EXPECT_EQ(m.type, MessageType::kShellOutput);
        shown += m.payload;
    }
    EXPECT_EQ(shown, "onelast");

    Send(MessageType::kKeys, "q");
    bios::KeyWord key;
    for (int i = 0; i < 20 && !bios::PeekKey(key); ++i) Wait();
    ASSERT_TRUE(bios::PeekKey(key));
    EXPECT_EQ(bios::ReadKey().ascii, 'q');
    EXPECT_EQ(bios::LastKeyOrigin(), bios::KeyOrigin::kAttachedConsole);
}

TEST_F(AttachedMachine, NoShellWithoutAConsole) {
    close(console);
    console = -1;
    EXPECT_TRUE(WaitAsForAChildUntil([] { return !Attached(); }));
    EXPECT_EQ(StartShell(), -1);
}

// What is at the path decides: nothing, or a socket left by a door that was killed, makes way;
// anything else stays as it is and the door does not start.
TEST(AttachSocket, OnlyAStaleSocketIsReplaced) {
    testsupport::TempDir dir;
    const std::string path = dir / "door.sock";
    const struct {
        const char* what;
        void (*make)(const std::string& path);
        bool opens;
    } cases[] = {
        {"nothing", [](const std::string&) {}, true},
        {"a stale socket", [](const std::string& p) { close(Listener(p)); }, true},
        {"a regular file", [](const std::string& p) { std::ofstream(p) << "notes"; }, false},
        {"a directory", [](const std::string& p) { std::filesystem::create_directory(p); }, false},
        {"a live socket", [](const std::string& p) { listen(Listener(p), 1); }, false},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(path);
        c.make(path);
        struct stat before {};
        lstat(path.c_str(), &before);
        std::string error;
        EXPECT_EQ(Open(path, error), c.opens) << c.what;
        struct stat after {};
        ASSERT_EQ(lstat(path.c_str(), &after), 0) << c.what;
        if (c.opens) {
            EXPECT_TRUE(S_ISSOCK(after.st_mode)) << c.what;
            EXPECT_EQ(after.st_mode & 0777, 0600u) << c.what;
            Close();
            EXPECT_FALSE(std::filesystem::exists(path)) << c.what << ": removed at the end";
        } else {
            EXPECT_NE(error.find("TAVRIN_ATTACH"), std::string::npos) << c.what << ": " << error;
            EXPECT_EQ(after.st_ino, before.st_ino) << c.what << ": left as it was";
            EXPECT_EQ(after.st_mode, before.st_mode) << c.what;
            EXPECT_FALSE(IsOpen());
        }
    }
}

}  // namespace
}  // namespace pc::attach
