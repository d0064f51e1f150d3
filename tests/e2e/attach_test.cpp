// A door started as a BBS host starts it, without a terminal, watched and steered by the
// sysop from another terminal: the real door with TAVRIN_ATTACH, the real build/sysop-console
// on a pseudo-terminal.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "pc/attach/protocol.h"
#include "tests/support/process.h"
#include "tests/support/sample_bbs.h"
#include "tests/support/sockets.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::ProcessSetup;
using testsupport::PtyProcess;

constexpr const char* kPrompt = "Press any key";
constexpr const char* kStatusBar = "TAVRiN 2.67 door kit";

using testsupport::ConnectUnix;

bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

class Attach : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(testsupport::BuildSampleBbs(SOURCE_DIR "/examples/bbs", dir.path(), {}, MKHOST),
                  "");
    }

    // The door as a host starts it: no terminal, nothing on standard input. The real clock:
    // a virtual one would run on to the inactivity time-out while the test waits.
    ProcessSetup DoorSetup() {
        ProcessSetup setup;
        setup.argv = {VORNWHO};
        setup.cwd = dir.path().string();
        setup.env = {{"PCEXPRESS", ""}, {"TAVRIN_CONSOLE", "none"}, {"TAVRIN_ATTACH", socket}};
        return setup;
    }
    std::unique_ptr<ChildProcess> StartDoor() {
        auto door = std::make_unique<ChildProcess>(DoorSetup());
        EXPECT_TRUE(Listening()) << door->Err();
        return door;
    }
    // Waits until the door listens on its socket.
    bool Listening() {
        for (int i = 0; i < 1000; ++i) {
            if (const int fd = ConnectUnix(socket); fd >= 0) {
                close(fd);
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    std::unique_ptr<PtyProcess> Console(std::vector<std::string> args = {}) {
        ProcessSetup setup;
        setup.argv = {SYSOP_CONSOLE, socket};
        setup.argv.insert(setup.argv.end(), args.begin(), args.end());
        return std::make_unique<PtyProcess>(setup);
    }
    // A console that shows the door's screen.
    std::unique_ptr<PtyProcess> Attached(std::vector<std::string> args = {}) {
        auto console = Console(args);
        EXPECT_TRUE(console->WaitFor(kPrompt)) << console->Output();
        return console;
    }

    testsupport::TempDir dir;
    std::string socket = dir / "door.sock";
};

TEST_F(Attach, TheConsoleShowsTheScreenAndTypesAtTheDoor) {
    auto door = StartDoor();
    auto console = Attached();
    EXPECT_TRUE(console->WaitFor(kStatusBar)) << "the status bar as the door's terminal shows it";
    EXPECT_TRUE(console->WaitFor("Mira Halvorsen")) << "the caller's details";
    EXPECT_TRUE(console->WaitFor("Ctrl-] d detaches"));
    EXPECT_LT(console->Output().find("Ctrl-] d detaches"), console->Output().find("\x1b[?1049h"))
        << "the hint is on the normal screen";

    console->Type("\x1b");  // a lone ESC: the Esc key once the escape wait is over
    EXPECT_TRUE(console->WaitFor("the door ended with exit code 0.")) << console->Output();
    EXPECT_EQ(console->Wait(), 0);
    EXPECT_EQ(door->Wait(), 0);
    EXPECT_FALSE(Exists(socket)) << "the socket is removed at the end";

    const std::string& out = console->Output();
    EXPECT_GT(out.rfind("\x1b[?1049l"), out.rfind("\x1b[?1049h")) << "alternate screen left";
    termios modes{};
    ASSERT_EQ(tcgetattr(console->Master(), &modes), 0);
    EXPECT_TRUE(modes.c_lflag & ICANON) << "line editing back on";
    EXPECT_TRUE(modes.c_lflag & ECHO) << "echo back on";
}

TEST_F(Attach, DetachingLeavesTheDoorRunningForTheNextConsole) {
    auto door = StartDoor();
    auto first = Attached();
    first->Type(
        "\x1d"
        "d");
    EXPECT_TRUE(first->WaitFor("detached")) << first->Output();
    EXPECT_EQ(first->Wait(), 0);
    EXPECT_EQ(door->Wait(300ms), -1) << "the door goes on";

    auto second = Attached();
    second->Type("\x1d\x1d");  // one Ctrl-], which is any key to the door
    EXPECT_TRUE(second->WaitFor("exit code 0.")) << second->Output();
    EXPECT_EQ(door->Wait(), 0);
}

TEST_F(Attach, ASecondConsoleIsRefusedUnlessItTakesOver) {
    auto door = StartDoor();
    auto first = Attached();
    auto refused = Console();
    EXPECT_EQ(refused->Wait(), 1);
    EXPECT_NE(refused->Output().find("another console is attached"), std::string::npos)
        << refused->Output();
    EXPECT_EQ(refused->Output().find(kPrompt), std::string::npos);

    auto taker = Attached({"--take-over"});
    EXPECT_TRUE(first->WaitFor("another console took over")) << first->Output();
    EXPECT_EQ(first->Wait(), 0);

    // Ended by a signal, the door still tells the console how, and removes its socket.
    kill(door->Pid(), SIGTERM);
    EXPECT_TRUE(taker->WaitFor("exit code 143.")) << taker->Output();
    EXPECT_EQ(door->Wait(), 128 + SIGTERM);
    EXPECT_FALSE(Exists(socket));
}

TEST_F(Attach, ACrashStillRemovesTheSocket) {
    auto door = StartDoor();
    kill(door->Pid(), SIGSEGV);
    EXPECT_NE(door->Wait(), -1);  // 139, or a sanitizer's own exit code
    EXPECT_FALSE(Exists(socket));
}

TEST_F(Attach, OnlyAStaleSocketAtThePathIsReplaced) {
    std::ofstream(socket) << "the sysop's notes";
    auto r = testsupport::RunProcess(DoorSetup());
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(r.err.find("TAVRIN_ATTACH"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find(kPrompt), std::string::npos) << "nothing ran";
    std::ifstream notes(socket);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(notes), {}), "the sysop's notes");

    // A socket left by a door that was killed: nobody listens on it.
    std::filesystem::remove(socket);
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = testsupport::UnixAddress(socket);
    ASSERT_EQ(bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    close(stale);
    ASSERT_TRUE(Exists(socket));
    auto door = StartDoor();
    auto console = Attached();
    console->Type("x");
    EXPECT_EQ(door->Wait(), 0);
}

// Mode 0600 even under an open umask, and no descriptor of the socket's for a program the
// door starts.
TEST_F(Attach, TheSocketIsPrivateAndNotInherited) {
    const mode_t umaskBefore = umask(0);
    auto door = StartDoor();
    umask(umaskBefore);
    struct stat st {};
    ASSERT_EQ(lstat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    auto console = Attached();
    const std::string proc = "/proc/" + std::to_string(door->Pid());
    int sockets = 0;
    for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd")) {
        std::error_code ec;
        if (!std::filesystem::read_symlink(fd.path(), ec).string().starts_with("socket:")) continue;
        ++sockets;
        std::ifstream info(proc + "/fdinfo/" + fd.path().filename().string());
        std::string line;
        while (std::getline(info, line) && !line.starts_with("flags:")) {
        }
        const long flags = std::strtol(line.substr(6).c_str(), nullptr, 8);
        EXPECT_TRUE(flags & O_CLOEXEC) << "descriptor " << fd.path().filename() << ": " << line;
    }
    EXPECT_GE(sockets, 2) << "the listening socket and the console's connection";
    console->Type("x");
    EXPECT_EQ(door->Wait(), 0);
}

TEST_F(Attach, AConsoleOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    auto door = StartDoor();
    // Open the way for the other user, so that only the door's own check stands.
    chmod(dir.path().c_str(), 0711);
    chmod(socket.c_str(), 0666);
    const pid_t child = fork();
    if (child == 0) {
        const gid_t nobody = 65534;
        if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) _exit(10);
        const int fd = ConnectUnix(socket);
        if (fd < 0) _exit(11);
        std::string hello;
        pc::attach::AppendMessage(hello, pc::attach::MessageType::kHello,
                                  pc::attach::HelloPayload(0));
        // The door may have refused at once, before the hello: its answer is still there, and
        // the hello must not end this child with SIGPIPE.
        (void)!send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
        pc::attach::MessageReader reader;
        std::vector<pc::attach::Message> got;
        char bytes[8192];
        while (got.empty()) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1) _exit(13);
            const ssize_t n = read(fd, bytes, sizeof bytes);
            if (n <= 0) _exit(14);
            reader.Feed({bytes, static_cast<std::size_t>(n)}, got);
        }
        _exit(got[0].type == pc::attach::MessageType::kRefused ? 0 : 15);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no setuid, 11: no connection, 14: closed "
                                         "unanswered, 15: attached";
    auto console = Attached();  // the door's own user still gets in
    console->Type("x");
    EXPECT_EQ(door->Wait(), 0);
}

}  // namespace
