// mkhost check on the sample board made broken in one way at a time: each setup gets one line
// naming its problem, and the door's own log of a start-up says what the check said.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/sample_bbs.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> Problems(const std::string& out) {
    std::vector<std::string> problems;
    for (const std::string& line : Lines(out))
        if (line.starts_with("problem: ")) problems.push_back(line);
    return problems;
}

class Check : public ::testing::Test {
  public:
    void MakeBbs(const std::map<std::string, std::string>& edits) {
        ASSERT_EQ(
            testsupport::BuildSampleBbs(SOURCE_DIR "/examples/bbs", dir.path(), edits, MKHOST), "");
    }

    testsupport::ProcessResult RunCheck(const std::vector<std::string>& args,
                                        const std::map<std::string, std::string>& env) {
        testsupport::ProcessSetup setup;
        setup.argv = {MKHOST, "check"};
        setup.argv.insert(setup.argv.end(), args.begin(), args.end());
        setup.cwd = dir.path().string();
        setup.env = env;
        return testsupport::RunProcess(setup);
    }

    void Truncate(const std::string& name, std::uintmax_t size) {
        fs::resize_file(dir / name, size);
    }

    // Another program's lock over the whole file (POSIX record lock), held until Release.
    void Lock(const std::string& name) {
        heldFd = open((dir / name).c_str(), O_RDWR);
        ASSERT_GE(heldFd, 0);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        ASSERT_EQ(fcntl(heldFd, F_SETLK, &lock), 0);
    }
    // A host file made afresh from a text form.
    void Build(const std::string& name, const std::string& text) {
        std::ofstream(dir / (name + ".txt")) << text;
        testsupport::ProcessSetup setup;
        setup.argv = {MKHOST, "build", dir / (name + ".txt"), dir / name};
        ASSERT_EQ(testsupport::RunProcess(setup).exitCode, 0);
    }
    void Release() {
        if (heldFd >= 0) close(heldFd);
        heldFd = -1;
    }
    void TearDown() override { Release(); }

    testsupport::TempDir dir;
    int heldFd = -1;
};

TEST_F(Check, SampleBoardHasNoProblems) {
    MakeBbs({});
    const auto r = RunCheck({}, {});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(Problems(r.out).empty()) << r.out;
    const std::string path = dir / "PCEDOOR.DA0";
    EXPECT_NE(r.out.find("drop file PCEDOOR.DA0 = " + path + ": read, 1704 bytes"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("mode: local (LocalLogon = 1)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("time limit: 45 minutes (TimeLeft)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("no problems found"), std::string::npos) << r.out;
}

struct BrokenSetup {
    std::string name;
    std::map<std::string, std::string> dropEdits;
    std::function<void(Check&, testsupport::TempDir&)> breakIt;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string problem;  // the one problem line holds this
};

TEST_F(Check, EachBrokenSetupIsOneLineNamingItsProblem) {
    const auto remote = std::map<std::string, std::string>{{"LocalLogon", "0"}};
    const std::vector<BrokenSetup> cases = {
        {"short drop file",
         {},
         [](Check& c, auto&) { c.Truncate("PCEDOOR.DA0", 1000); },
         {},
         {},
         "PCEDOOR.DA0: 1000 bytes, shorter than its 1704-byte record: taken as missing"},
        {"short configuration",
         {},
         [](Check& c, auto&) { c.Truncate("EXPRESS.CF0", 15210); },
         {},
         {},
         "EXPRESS.CF0: 15210 bytes, shorter than its 15211-byte record"},
        {"read-only drop file",
         {},
         [](Check&, auto& d) { fs::permissions(d / "PCEDOOR.DA0", fs::perms::owner_read); },
         {},
         {},
         "PCEDOOR.DA0: read-only: the door opens it for reading and writing"},
        {"drop file a directory",
         {},
         [](Check&, auto& d) {
             fs::remove(d / "PCEDOOR.DA0");
             fs::create_directory(d / "PCEDOOR.DA0");
         },
         {},
         {},
         "PCEDOOR.DA0: a directory, not a file: taken as missing"},
        {"drop file a FIFO",
         {},
         [](Check&, auto& d) {
             fs::remove(d / "PCEDOOR.DA0");
             ASSERT_EQ(mkfifo((d / "PCEDOOR.DA0").c_str(), 0600), 0);
         },
         {},
         {},
         "PCEDOOR.DA0: a FIFO, socket or device, not a file"},
        {"configuration locked",
         {},
         [](Check& c, auto&) { c.Lock("EXPRESS.CF0"); },
         {},
         {},
         "EXPRESS.CF0: held by another program (a sharing mode or lock keeps the door out; "
         "21 attempts): taken as missing"},
        {"no drop file for the node",
         {},
         [](Check&, auto& d) { fs::copy_file(d / "EXPRESS.CF0", d / "EXPRESS.CF4"); },
         {},
         {"-N4"},
         "/PCEDOOR.DA4: not found: taken as missing"},
        {"NODE.CFG missing",
         {},
         [](Check&, auto& d) { fs::remove(d / "NODE.CFG"); },
         {},
         {},
         "/NODE.CFG: not found: the door reports a runtime error in place of the WHO screen"},
        {"NODE.CFG short",
         {},
         [](Check& c, auto&) { c.Truncate("NODE.CFG", 345); },
         {},
         {},
         "NODE.CFG: 345 bytes, shorter than its 346-byte record: the door reports a runtime "
         "error"},
        {"port outside 1..8",
         {{"LocalLogon", "0"}, {"ComPort", "9"}},
         nullptr,
         {},
         {},
         "port: ComPort = 9 is outside 1..8: the door ends with exit code 200"},
        {"FOSSIL asked for, no driver serving the port",
         {{"LocalLogon", "0"}, {"CommType", "3"}},
         nullptr,
         {},
         {},
         "asks for a FOSSIL driver, and none serves COM1 (TAVRIN_FOSSIL): the door ends with "
         "exit code 134"},
        {"no line behind the port",
         remote,
         nullptr,
         {},
         {},
         "line: COM1 has no line (TAVRIN_COM1 is not set): the open finds no UART, exit code 202"},
        {"time already up",
         {{"TimeLeft", "0"}},
         nullptr,
         {},
         {},
         "time limit: TimeLeft = 0: the call's time is up"},
        {"malformed machine setting",
         {},
         nullptr,
         {{"TAVRIN_VIDEO", "hercules"}},
         {},
         "TAVRIN_VIDEO: expected vga, ega, cga or mono, got hercules: the door ends with exit "
         "code 3"},
        {"screen files on a drive without its setting",
         {},
         [](Check& c, auto&) {
             c.Build("EXPRESS.CF0", "kind = config\nScreenFilesDir = E:\\SCREENS\\\n");
         },
         {},
         {},
         "screen files directory E:\\SCREENS\\: drive E: has no drive setting "
         "(TAVRIN_DRIVE_E): the host's screens are not found"},
        {"bad node switch",
         {},
         nullptr,
         {},
         {"-N12"},
         "the door ends with exit code 2 at its start-up"},
    };
    for (const BrokenSetup& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir.path());
        MakeBbs(c.dropEdits);
        if (c.breakIt) c.breakIt(*this, dir);
        const auto r = RunCheck(c.args, c.env);
        Release();
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        const auto problems = Problems(r.out);
        ASSERT_EQ(problems.size(), 1u) << r.out;
        EXPECT_NE(problems[0].find(c.problem), std::string::npos) << problems[0];
    }
}

// A DOS path for the host directory without its drive setting: both host files name it; with
// the setting they are found there.
TEST_F(Check, DosHostDirectoryNeedsItsDriveSetting) {
    MakeBbs({});
    fs::create_directory(dir / "pcx");
    for (const char* f : {"PCEDOOR.DA0", "EXPRESS.CF0"})
        fs::rename(dir / f, dir.path() / "pcx" / f);

    const auto without = RunCheck({}, {{"PCEXPRESS", "D:\\PCX"}});
    const auto problems = Problems(without.out);
    ASSERT_EQ(problems.size(), 2u) << without.out;
    for (const std::string& p : problems)
        EXPECT_NE(p.find("drive D: has no drive setting (TAVRIN_DRIVE_D)"), std::string::npos) << p;

    const auto with = RunCheck({}, {{"PCEXPRESS", "D:\\PCX"}, {"TAVRIN_DRIVE_D", dir.path()}});
    EXPECT_EQ(with.exitCode, 0) << with.out;
    EXPECT_NE(with.out.find("drop file D:\\PCX\\PCEDOOR.DA0 = " +
                            (dir.path() / "pcx" / "PCEDOOR.DA0").string() + ": read, 1704 bytes"),
              std::string::npos)
        << with.out;
}

// A host directory longer than the door keeps is named as the problem before the files it
// then misses.
TEST_F(Check, HostDirectoryTooLongForTheDoor) {
    MakeBbs({});
    const std::string longDir = "/srv/" + std::string(90, 'x');
    const auto r = RunCheck({}, {{"PCEXPRESS", longDir}});
    const auto problems = Problems(r.out);
    ASSERT_EQ(problems.size(), 3u) << r.out;
    EXPECT_NE(problems[0].find("PCEXPRESS is 96 characters with its backslash, cut to 79"),
              std::string::npos)
        << problems[0];
}

// The door's log of its start-up is the check's report line for line, problems included.
TEST_F(Check, DoorLogsTheSameDecisionsAsTheCheck) {
    MakeBbs({{"LocalLogon", "0"}});
    Truncate("EXPRESS.CF0", 100);
    const auto check = RunCheck({"-T"}, {});

    testsupport::ProcessSetup door;
    door.argv = {VORNWHO, "-T"};
    door.cwd = dir.path().string();
    door.env = {{"TAVRIN_LOG", dir / "door.log"},
                {"TAVRIN_CONSOLE", "none"},
                {"TAVRIN_CLOCK", "1996-01-05T21:05:03"}};
    door.input = "x";
    const auto run = testsupport::RunProcess(door);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;

    std::vector<std::string> logged;
    std::ifstream log(dir / "door.log");
    for (std::string line; std::getline(log, line);) {
        ASSERT_TRUE(line.starts_with("1996-01-05 21:05:03 vornwho[")) << line;
        logged.push_back(line.substr(line.find("]: ") + 3));
    }
    const std::vector<std::string> reported = Lines(check.out);
    ASSERT_GE(reported.size(), logged.size());
    EXPECT_EQ(logged, std::vector<std::string>(reported.begin(), reported.begin() + logged.size()));
    EXPECT_NE(std::find(logged.begin(), logged.end(),
                        "mode: local, without a configuration (the drop file says remote)"),
              logged.end())
        << check.out;
    EXPECT_NE(std::find(logged.begin(), logged.end(),
                        "time limit: none (-T); TimeLeft = 45 is written back unchanged"),
              logged.end())
        << check.out;
}

}  // namespace
