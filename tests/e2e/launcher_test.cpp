// vornwho-run as today's hosts run it: the host's drop file in one of its three forms, the
// caller on a loopback telnet connection whose socket the launcher inherits, the sysop at the
// door's terminal; and drop files it must refuse.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/caller.h"
#include "tests/support/process.h"
#include "tests/support/sample_bbs.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Caller;
namespace fs = std::filesystem;

const std::string kShiftPgUp = "\x1b[5;2~";   // the caller's level + 5
const std::string kShiftRight = "\x1b[1;2C";  // the call's time + 5 minutes

std::string Slurp(const std::string& path) {
    const auto bytes = testsupport::ReadBytes(path);
    return {bytes.begin(), bytes.end()};
}

std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 2;
    }
    return lines;
}

std::string CrLf(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += l + "\r\n";
    return out;
}

// A DOOR.SYS of the 52-line form, with the fields the launcher reads set.
std::vector<std::string> DoorSys(int node, int level, int minutes) {
    std::vector<std::string> l(52, "0");
    l[0] = "COM1:";
    l[1] = "38400";
    l[3] = std::to_string(node);
    l[9] = "Grace Hopper";
    l[10] = "Arlington, VA";
    l[11] = "555-0100";
    l[14] = std::to_string(level);
    l[15] = "140";
    l[16] = "03/14/88";
    l[17] = std::to_string(minutes * 60);
    l[18] = std::to_string(minutes);
    l[19] = "GR";
    l[20] = "23";
    l[34] = "Jonas Ellery";
    l[44] = "21:14";
    return l;
}

class Launcher : public ::testing::Test {
  public:
    void SetUp() override {
        ASSERT_EQ(
            testsupport::BuildSampleBbs(SOURCE_DIR "/examples/bbs", doorDir.path(), {}, MKHOST),
            "");
    }
    void TearDown() override {
        if (doorEnd >= 0) close(doorEnd);
    }

    // A caller connected over loopback; the door's end stays open here for the launcher to
    // inherit.
    std::unique_ptr<Caller> Connect() {
        int port = 0;
        const int listener = testsupport::ListenOnLoopback(port);
        auto caller = std::make_unique<Caller>(port);
        doorEnd = accept(listener, nullptr, nullptr);  // inherited: no close-on-exec
        close(listener);
        return caller;
    }

    testsupport::ProcessSetup Setup(const std::vector<std::string>& args) {
        testsupport::ProcessSetup setup;
        setup.argv = {LAUNCHER};
        setup.argv.insert(setup.argv.end(), args.begin(), args.end());
        setup.cwd = doorDir.path().string();
        setup.env = {{"TMPDIR", tmp.path().string()}};
        return setup;
    }

    bool NothingLeftInTmp() { return fs::is_empty(tmp.path()); }

    testsupport::TempDir doorDir;  // NODE.CFG, VN!WHO.ANS, DEMO
    testsupport::TempDir hostDir;  // the host's drop file
    testsupport::TempDir tmp;      // the launcher's TMPDIR
    int doorEnd = -1;
};

struct FormCase {
    std::string name;
    std::string file;  // in the host's directory
    std::function<std::string(int socket)> text;
    std::vector<std::string> switches;  // before the drop file
    std::string userName;
    int node;
    int level, minutes;
    int levelLine, minutesLine, secondsLine;  // read back, from 1; 0 for none
};

// Each form: the caller sees their name, time and node on the WHO screen, a key of theirs
// ends the door, what the sysop's keys changed is carried back to the host's drop file on
// the lines the host reads, and the private directory is gone.
TEST_F(Launcher, EachFormHandsTheCallerToTheDoorAndCarriesBackWhatTheHostReads) {
    const std::vector<FormCase> cases = {
        {"DOOR32.SYS, the socket on line 2",
         "door32.sys",
         [](int socket) {
             return CrLf({"2", std::to_string(socket), "115200", "Some BBS 3.20", "1",
                          "Ada Lovelace", "ada", "110", "38", "1", "12"});
         },
         {},
         "Ada Lovelace",
         12,
         110,
         38,
         8,
         9,
         0},
        {"DOOR.SYS, the socket by switch",
         "DOOR.SYS",
         [](int) { return CrLf(DoorSys(17, 55, 45)); },
         {"--socket", "SOCKET"},
         "Grace Hopper",
         17,
         55,
         45,
         15,
         19,
         18},
        {"DORINFO1.DEF, the socket and node by switch",
         "DORINFO1.DEF",
         [](int) {
             return CrLf({"The Quiet Lighthouse", "Jonas", "Ellery", "COM1", "38400 BAUD,N,8,1",
                          "0", "ALAN", "TURING", "Wilmslow", "1", "30", "60", "-1"});
         },
         {"--socket", "SOCKET", "--node", "200"},
         "ALAN TURING",
         200,
         30,
         60,
         11,
         12,
         0},
    };
    for (const FormCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto caller = Connect();
        ASSERT_TRUE(caller->Connected());
        const std::string dropFile = hostDir / c.file;
        std::ofstream(dropFile, std::ios::binary) << c.text(doorEnd);
        std::vector<std::string> args;
        for (const std::string& s : c.switches)
            args.push_back(s == "SOCKET" ? std::to_string(doorEnd) : s);
        args.push_back(dropFile);

        testsupport::PtyProcess sysop(Setup(args));
        ASSERT_TRUE(caller->ReadUntil("Press any key")) << caller->Received();
        ASSERT_TRUE(sysop.WaitFor("pc/x")) << "the sysop sees the call too";
        for (const std::string& key : {kShiftPgUp, kShiftRight}) {
            sysop.Type(key);
            std::this_thread::sleep_for(50ms);
        }
        std::this_thread::sleep_for(200ms);
        caller->Send("x");
        EXPECT_EQ(sysop.Wait(), 0) << sysop.Output();

        const std::string& screen = caller->Received();
        EXPECT_NE(screen.find("\x1b[6;11H\x1b[0;36m" + c.userName), std::string::npos) << "name";
        EXPECT_NE(screen.find("\x1b[6;58H\x1b[0;36m" + std::to_string(c.minutes)),
                  std::string::npos)
            << "time left";
        EXPECT_NE(screen.find("\x1b[6;7H\x1b[0;32m" + std::to_string(c.node)), std::string::npos)
            << "node";

        const std::vector<std::string> lines = LinesOf(Slurp(dropFile));
        const std::vector<std::string> before = LinesOf(c.text(doorEnd));
        ASSERT_EQ(lines.size(), before.size());
        EXPECT_EQ(lines[c.levelLine - 1], std::to_string(c.level + 5)) << "security level";
        const int minutes = std::stoi(lines[c.minutesLine - 1]);
        EXPECT_TRUE(minutes == c.minutes + 5 || minutes == c.minutes + 4)
            << "minutes left: + 5, a minute may pass: " << minutes;
        if (c.secondsLine) {
            EXPECT_EQ(lines[c.secondsLine - 1], std::to_string(minutes * 60));
        }
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const int n = static_cast<int>(i) + 1;
            if (n != c.levelLine && n != c.minutesLine && n != c.secondsLine) {
                EXPECT_EQ(lines[i], before[i]) << "line " << n << " as the host wrote it";
            }
        }
        EXPECT_TRUE(NothingLeftInTmp()) << "the private directory is removed";
        close(doorEnd);
        doorEnd = -1;
    }
}

// A drop file the launcher cannot trust, in each form: a clear message naming the file and
// the line, exit code 3, the host's file as it was, and no private directory.
TEST_F(Launcher, MalformedOrTruncatedDropFilesAreRefusedAndNothingWritten) {
    std::vector<std::string> door32 = {"0",   "0",   "38400", "BBS", "1", "Ada",
                                       "ada", "110", "38",    "1",   "12"};
    std::vector<std::string> shortDoorSys = DoorSys(1, 20, 30);
    shortDoorSys.resize(31);
    std::vector<std::string> badDoorSys = DoorSys(1, 20, 30);
    badDoorSys[18] = "thirty";
    std::vector<std::string> dorinfo = {"Board",        "Jonas", "Ellery", "COM0",
                                        "0 BAUD,N,8,1", "0",     "ALAN",   "TURING",
                                        "Wilmslow",     "1",     "30",     "60"};
    std::vector<std::string> badDorinfo = dorinfo;
    badDorinfo[10] = "sysop";
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"DOOR32.SYS", CrLf(std::vector<std::string>(door32.begin(), door32.begin() + 6)),
         "DOOR32.SYS has 6 lines; the form has 11"},
        {"DOOR32.SYS", CrLf({"0", "0", "38400", "BBS", "1", "Ada", "ada", "110", "38", "1", "999"}),
         "DOOR32.SYS line 11 (node number): 999 is outside 0..255"},
        {"DOOR.SYS", CrLf(shortDoorSys), "DOOR.SYS has 31 lines; the form has 52"},
        {"DOOR.SYS", CrLf(badDoorSys), "DOOR.SYS line 19 (minutes left): 'thirty' is not a number"},
        {"DORINFO1.DEF", CrLf(std::vector<std::string>(dorinfo.begin(), dorinfo.begin() + 4)),
         "DORINFO.DEF has 4 lines; the form has 12"},
        {"DORINFO1.DEF", CrLf(badDorinfo),
         "DORINFO.DEF line 11 (security level): 'sysop' is not a number"},
    };
    for (const auto& [file, text, message] : cases) {
        SCOPED_TRACE(message);
        const std::string dropFile = hostDir / file;
        std::ofstream(dropFile, std::ios::binary | std::ios::trunc) << text;
        const auto r = testsupport::RunProcess(Setup({dropFile}));
        EXPECT_EQ(r.exitCode, 3);
        EXPECT_EQ(r.err,
                  "vornwho-run: " + dropFile + ": " + message + "; the door was not started\n");
        EXPECT_EQ(Slurp(dropFile), text) << "the host's file as it was";
        EXPECT_TRUE(NothingLeftInTmp());
        EXPECT_EQ(r.out, "") << "the door did not run";
    }
}

// A drop file that is well formed but does not say enough, or a launcher told what it cannot
// do: the cause is named, and nothing runs.
TEST_F(Launcher, RefusalsNameTheirCause) {
    const std::string door32 = hostDir / "door32.sys";
    std::ofstream(door32, std::ios::binary)
        << CrLf({"2", "0", "115200", "BBS", "1", "Ada", "ada", "110", "38", "1", "3"});
    const std::string doorSys = hostDir / "DOOR.SYS";
    std::ofstream(doorSys, std::ios::binary) << CrLf(DoorSys(1, 20, 30));
    const std::string other = hostDir / "CALLER.TXT";
    std::ofstream(other, std::ios::binary) << CrLf(DoorSys(1, 20, 30));
    const std::string dorinfo = hostDir / "DORINFO.DEF";
    std::ofstream(dorinfo, std::ios::binary)
        << CrLf({"Board", "Jonas", "Ellery", "COM0", "0 BAUD,N,8,1", "0", "ALAN", "TURING",
                 "Wilmslow", "1", "30", "60"});
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{door32},
         "the caller's socket handle 0 (DOOR32.SYS line 2) is not a socket; for a host that "
         "relays the caller through standard input and output, say --stdio"},
        {{doorSys},
         "DOOR.SYS says the caller is on COM1: say how the caller is connected with --tty "
         "DEVICE, --socket N or --stdio"},
        {{"--socket", "0", doorSys}, "the caller's socket 0 is not a socket"},
        {{other}, "cannot tell the form of " + other},
        {{dorinfo}, dorinfo + " names no node: give it with --node N"},
        {{"--local", doorSys, "--", "-N3"}, "door switch -N3: the door gets its node's files"},
        {{"--local", "--node", "256", doorSys}, "--node 256: the door's node field holds 0..255"},
        {{"--stdio", "--local", doorSys}, "say the caller's connection once"},
        {{"--local", "--door", hostDir / "no-such-door", doorSys}, "cannot run the door "},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(message);
        const auto r = testsupport::RunProcess(Setup(args));
        EXPECT_EQ(r.exitCode, 3);
        EXPECT_TRUE(r.err.starts_with("vornwho-run: " + message)) << r.err;
        EXPECT_TRUE(r.err.ends_with("; the door was not started\n")) << r.err;
        EXPECT_TRUE(NothingLeftInTmp());
    }
    EXPECT_EQ(Slurp(doorSys), CrLf(DoorSys(1, 20, 30)));
}

// The host ends the call: the door is told, writes its files back and ends as a signal ends
// it; the launcher passes its exit code on and leaves nothing behind.
TEST_F(Launcher, HostSignalReachesTheDoorAndThePrivateDirectoryGoes) {
    auto caller = Connect();
    const std::string dropFile = hostDir / "door32.sys";
    const std::string text = CrLf(
        {"2", std::to_string(doorEnd), "115200", "BBS", "1", "Ada", "ada", "110", "38", "1", "3"});
    std::ofstream(dropFile, std::ios::binary) << text;
    auto setup = Setup({dropFile});
    setup.env["TAVRIN_CONSOLE"] = "none";
    setup.keepInputOpen = true;
    testsupport::ChildProcess launcher(setup);
    ASSERT_TRUE(caller->ReadUntil("Press any key")) << launcher.Err();
    EXPECT_FALSE(NothingLeftInTmp()) << "the door's host files are there while it runs";
    kill(launcher.Pid(), SIGTERM);
    EXPECT_EQ(launcher.Wait(), 128 + SIGTERM) << launcher.Err();
    EXPECT_TRUE(NothingLeftInTmp());
    EXPECT_EQ(Slurp(dropFile), text) << "no time passed, nothing changed";
}

// A plain listener (inetd, or systemd with the socket as standard input and output): the
// socket is on descriptors 0 and 1, and the door's own standard descriptors are not the
// caller's.
TEST_F(Launcher, SocketOnStandardInputAsAPlainListenerHandsIt) {
    auto caller = Connect();
    const std::string dropFile = hostDir / "DORINFO1.DEF";
    std::ofstream(dropFile, std::ios::binary)
        << CrLf({"Board", "Jonas", "Ellery", "COM1", "38400 BAUD,N,8,1", "0", "GUEST", "CALLER",
                 "The Net", "1", "10", "30"});
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(doorEnd, 0);
        dup2(doorEnd, 1);
        close(doorEnd);
        if (chdir(doorDir.path().c_str()) != 0) _exit(126);
        const std::string tmpdir = "TMPDIR=" + tmp.path().string();
        char* envp[] = {const_cast<char*>(tmpdir.c_str()), const_cast<char*>("TAVRIN_CONSOLE=none"),
                        nullptr};
        char* argv[] = {const_cast<char*>(LAUNCHER),
                        const_cast<char*>("--socket"),
                        const_cast<char*>("0"),
                        const_cast<char*>("--keep-drop-file"),
                        const_cast<char*>(dropFile.c_str()),
                        nullptr};
        execve(LAUNCHER, argv, envp);
        _exit(127);
    }
    close(doorEnd);
    doorEnd = -1;
    ASSERT_TRUE(caller->ReadUntil("Press any key"));
    EXPECT_TRUE(caller->Received().starts_with("\xff\xfb\x01")) << "telnet from the first byte";
    EXPECT_NE(caller->Received().find("GUEST CALLER"), std::string::npos);
    caller->Send("x");
    EXPECT_TRUE(caller->ReadUntilClosed()) << "the call ends with the launcher";
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(NothingLeftInTmp());
}

// A host that relays the caller through the door's standard input and output.
TEST_F(Launcher, CallerOnStandardInputAndOutput) {
    const std::string dropFile = hostDir / "door32.sys";
    std::ofstream(dropFile, std::ios::binary)
        << CrLf({"0", "0", "0", "BBS", "1", "Ada Lovelace", "ada", "110", "38", "1", "4"});
    auto setup = Setup({"--stdio", dropFile});
    setup.input = "x";
    setup.keepInputOpen = true;  // a caller who is still there
    const auto r = testsupport::RunProcess(setup);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("\x1b[6;11H\x1b[0;36mAda Lovelace"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Press any key"), std::string::npos);
    EXPECT_EQ(r.out.find("\xff\xfb"), std::string::npos) << "raw bytes, no telnet";
    EXPECT_TRUE(NothingLeftInTmp());
}

}  // namespace
