// The ways a call goes wrong, through the real program: the sample BBS, a caller on loopback
// telnet and, where the terminal matters, a sysop on a pseudo-terminal. Every case checks what
// the host and the sysop rely on afterwards: the exit code, the drop file and the
// configuration byte for byte (only the drop file's minutes left may change, and only without
// -T), and the sysop's terminal as it was found.
//
// The virtual clock runs the cases in which minutes must pass. A key wait on it takes 50 ms
// without an answer as leave to move on to its next deadline, so a case in which the test
// answers the door in a wait, or does something to it there, runs on the real clock instead,
// however busy the machine: the minutes left may then lose one at a minute's turn.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include "kit/lifecycle/host_records.h"
#include "tests/support/caller.h"
#include "tests/support/process.h"
#include "tests/support/sample_bbs.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Caller;

// Against hangs only: nothing here is timed.
constexpr auto kHang = 10s;

const std::string kPrompt = "Press any key";
const std::string kLastLine = "That was the whole screen.";
const std::string kNoCarrier = "No carrier...";
constexpr const char* kDrop = "PCEDOOR.DA0";
constexpr const char* kConfig = "EXPRESS.CF0";
constexpr std::int16_t kGivenMinutes = 45;  // the sample caller's
constexpr std::int16_t kMinuteTurned = kGivenMinutes - 1;
// The time stamp the host files are given, so that a write-back shows even when it changes
// no byte.
constexpr time_t kOldTime = 946684800;

enum class Sysop { kPipes, kTerminal };
enum class Clock { kVirtual, kReal };

// What the host finds in one of its files after the door.
enum class After {
    kWrittenBack,  // written: the bytes as given, but for the drop file's minutes left
    kUntouched,    // never written: bytes and time stamp as given
    kKept,         // the bytes as given, whatever the door tried
};

struct HostFilesAfter {
    After drop = After::kWrittenBack;
    After config = After::kWrittenBack;
    std::int16_t minutesLo = kGivenMinutes;  // the drop file's minutes left when written back
    std::int16_t minutesHi = kGivenMinutes;
};

struct Launch {
    std::vector<std::string> args = {};
    Clock clock = Clock::kVirtual;
    Sysop sysop = Sysop::kPipes;
    std::string keys = {};      // the sysop's keys on standard input (pipes)
    std::string dosFault = {};  // TAVRIN_DOS_FAULT
};

std::size_t FirstDifference(const std::vector<unsigned char>& a,
                            const std::vector<unsigned char>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return i;
    return a.size() == b.size() ? std::string::npos : n;
}

std::int16_t MinutesLeftIn(const std::vector<unsigned char>& drop) {
    const std::size_t at = kit::drop::TimeLeft.offset;
    return static_cast<std::int16_t>(drop[at] | (drop[at + 1] << 8));
}

// The modes of a terminal nobody has changed yet.
termios FreshTermios() {
    int master = -1, slave = -1;
    termios t{};
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) == 0) {
        tcgetattr(slave, &t);
        close(slave);
        close(master);
    }
    return t;
}

// Whether something listens on 127.0.0.1:port, from the kernel's table of TCP sockets.
bool Listening(int port) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);  // the heading
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const std::size_t colon = local.find(':');
        if (colon != std::string::npos && state == "0A" &&
            std::stoi(local.substr(colon + 1), nullptr, 16) == port)
            return true;
    }
    return false;
}

// Reads exactly `n` bytes of what the door sends; false if it hangs up or stalls first.
bool ReadExactly(int fd, std::size_t n) {
    std::vector<char> buf(65536);
    const auto deadline = std::chrono::steady_clock::now() + kHang;
    while (n > 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        const ssize_t got = recv(fd, buf.data(), std::min(n, buf.size()), 0);
        if (got <= 0) return false;
        n -= static_cast<std::size_t>(got);
    }
    return n == 0;
}

enum class HangUpBy { kFin, kReset };

void HangUpOn(Caller& caller, HangUpBy how) {
    if (how == HangUpBy::kFin) {
        shutdown(caller.Fd(), SHUT_WR);  // the connection's end as a clean close sends it
        return;
    }
    linger abort{1, 0};  // close sends RST
    setsockopt(caller.Fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    caller.Close();
}

// True once the door can send no more to a caller who does not read: what waits unread at
// the caller stays the same and the door uses no processor, a few looks in a row.
bool BlockedOnOutput(pid_t door, int callerFd) {
    int steady = 0, lastQueued = -1;
    double lastCpu = -1;
    const auto deadline = std::chrono::steady_clock::now() + kHang;
    while (steady < 4 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        int queued = 0;
        ioctl(callerFd, FIONREAD, &queued);
        const double cpu = testsupport::CpuSeconds(door);
        steady = queued > 0 && queued == lastQueued && cpu == lastCpu ? steady + 1 : 0;
        lastQueued = queued;
        lastCpu = cpu;
    }
    return steady >= 4;
}

// Another program holding a whole-file write lock (fcntl) on a file, until destroyed.
class ForeignLock {
  public:
    explicit ForeignLock(const std::string& path) {
        int ready[2], release[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            for (int fd = 3; fd < 1024; ++fd)  // nothing of the test's, the caller least
                if (fd != ready[1] && fd != release[0]) close(fd);
            const int fd = open(path.c_str(), O_RDWR);
            struct flock whole {};
            whole.l_type = F_WRLCK;
            whole.l_whence = SEEK_SET;  // from 0, length 0: the whole file
            const char held = fd >= 0 && fcntl(fd, F_SETLK, &whole) == 0;
            (void)!write(ready[1], &held, 1);
            char b;
            (void)!read(release[0], &b, 1);  // until the test lets go
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        char held = 0;
        held_ = read(ready[0], &held, 1) == 1 && held;
        close(ready[0]);
        release_ = release[1];
    }
    ~ForeignLock() {
        if (release_ >= 0) close(release_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    ForeignLock(const ForeignLock&) = delete;
    ForeignLock& operator=(const ForeignLock&) = delete;
    bool Held() const { return held_; }

  private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

// The door as a process, on pipes or with a sysop's terminal. The terminal is read all along
// (the sysop's screen never holds the door back) until the door ends.
class DoorProcess {
  public:
    DoorProcess(const testsupport::ProcessSetup& setup, Sysop sysop) {
        if (sysop == Sysop::kPipes) {
            pipes_ = std::make_unique<testsupport::ChildProcess>(setup);
            return;
        }
        pty_ = std::make_unique<testsupport::PtyProcess>(setup);
        ended_ = std::async(std::launch::async, [this] { return pty_->Wait(kHang + 10s); });
    }
    ~DoorProcess() { Wait(0ms); }
    DoorProcess(const DoorProcess&) = delete;
    DoorProcess& operator=(const DoorProcess&) = delete;

    pid_t Pid() const { return pipes_ ? pipes_->Pid() : pty_->Pid(); }
    void Signal(int signo) const { kill(Pid(), signo); }

    // The exit code (128 + signal when killed); -1 when the door did not end within the
    // bound, and it is then killed.
    int Wait(std::chrono::milliseconds bound = kHang) {
        if (code_) return *code_;
        int code = -1;
        if (pipes_) {
            code = pipes_->Wait(bound);
            if (code < 0) {
                Signal(SIGKILL);
                pipes_->Wait();
            }
        } else if (ended_.wait_for(bound) == std::future_status::ready) {
            code = ended_.get();
        } else {
            Signal(SIGKILL);
            ended_.get();
        }
        code_ = code;
        return code;
    }
    // After Wait: standard output, or all the terminal received.
    std::string Output() const { return pipes_ ? pipes_->Out() : pty_->Output(); }
    int Terminal() const { return pty_ ? pty_->Master() : -1; }

  private:
    std::unique_ptr<testsupport::ChildProcess> pipes_;
    std::unique_ptr<testsupport::PtyProcess> pty_;
    std::future<int> ended_;
    std::optional<int> code_;
};

class FaultMatrix : public ::testing::Test {
  protected:
    // The sample BBS, its caller calling in on COM1; `edits` replace fields of the drop file.
    void MakeBbs(const std::map<std::string, std::string>& edits = {}) {
        std::map<std::string, std::string> fields = {{"LocalLogon", "0"}, {"BaudRate", "28800"}};
        for (const auto& [k, v] : edits) fields[k] = v;
        ASSERT_EQ(
            testsupport::BuildSampleBbs(SOURCE_DIR "/examples/bbs", dir.path(), fields, MKHOST),
            "");
    }

    // A WHO screen of 40 bytes a line that takes a while to send, and a last line of its own.
    // The default 1.6 MB still fit in the buffers on the way to a caller who reads nothing
    // (a loopback connection's send buffer grows to a few MB); kScreenBeyondTheBuffers do not.
    static constexpr int kScreenBeyondTheBuffers = 250000;
    void WriteBigWhoScreen(int lines = 40000) {
        std::ofstream big(dir / "VN!WHO.ANS", std::ios::binary);
        for (int i = 0; i < lines; ++i) big << "\x1b[0;36mThe quick brown fox jumps over it.\r\n";
        big << kLastLine << "\r\n";
    }

    std::string Path(const char* name) const { return dir / name; }

    std::int16_t GivenMinutesLeft() const {
        const std::vector<unsigned char>& drop = given_.at(kDrop).bytes;
        return drop.size() >= kit::drop::TimeLeft.offset + 2 ? MinutesLeftIn(drop) : 0;
    }

    // The host files as the host left them for the door, given an old time stamp.
    void TakeGiven() {
        for (const char* name : {kDrop, kConfig}) {
            struct stat st {};
            ASSERT_EQ(lstat(Path(name).c_str(), &st), 0) << name;
            Given& g = given_[name];
            g.type = st.st_mode & S_IFMT;
            if (S_ISREG(st.st_mode)) g.bytes = testsupport::ReadBytes(Path(name));
            const timespec times[2] = {{kOldTime, 0}, {kOldTime, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, Path(name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        }
    }

    std::unique_ptr<DoorProcess> Start(const Launch& launch) {
        port = testsupport::FreeTcpPort();
        testsupport::ProcessSetup setup;
        setup.argv = {VORNWHO};
        setup.argv.insert(setup.argv.end(), launch.args.begin(), launch.args.end());
        setup.cwd = dir.path().string();
        setup.env = {{"TAVRIN_COM1", "listen:127.0.0.1:" + std::to_string(port)}};
        if (launch.sysop == Sysop::kPipes) setup.env["TAVRIN_CONSOLE"] = "none";
        if (launch.clock == Clock::kVirtual) setup.env["TAVRIN_CLOCK"] = "1996-01-05T21:05:03";
        if (!launch.dosFault.empty()) setup.env["TAVRIN_DOS_FAULT"] = launch.dosFault;
        setup.input = launch.keys;
        return std::make_unique<DoorProcess>(setup, launch.sysop);
    }

    void ExpectHostFiles(const HostFilesAfter& expected) {
        ExpectFile(kDrop, expected.drop, expected);
        ExpectFile(kConfig, expected.config, expected);
    }

    // The alternate screen left, the cursor shown and the terminal's modes as they were.
    static void ExpectTerminalPutBack(const DoorProcess& door) {
        if (door.Terminal() < 0) return;
        const std::string out = door.Output();
        if (const auto entered = out.rfind("\x1b[?1049h"); entered != std::string::npos) {
            EXPECT_NE(out.find("\x1b[?1049l", entered), std::string::npos)
                << "the alternate screen was not left";
        }
        if (const auto hidden = out.rfind("\x1b[?25l"); hidden != std::string::npos) {
            EXPECT_NE(out.find("\x1b[?25h", hidden), std::string::npos)
                << "the cursor was left hidden";
        }
        termios now{};
        ASSERT_EQ(tcgetattr(door.Terminal(), &now), 0);
        const termios fresh = FreshTermios();
        EXPECT_EQ(now.c_iflag, fresh.c_iflag) << "input modes";
        EXPECT_EQ(now.c_oflag, fresh.c_oflag) << "output modes";
        EXPECT_EQ(now.c_cflag, fresh.c_cflag) << "control modes";
        EXPECT_EQ(now.c_lflag, fresh.c_lflag) << "local modes (ICANON, ECHO)";
        EXPECT_EQ(std::memcmp(now.c_cc, fresh.c_cc, sizeof now.c_cc), 0) << "control characters";
    }

    testsupport::TempDir dir;
    int port = 0;

  private:
    struct Given {
        mode_t type = 0;
        std::vector<unsigned char> bytes;
    };

    void ExpectFile(const char* name, After after, const HostFilesAfter& expected) {
        SCOPED_TRACE(name);
        const Given& given = given_.at(name);
        struct stat st {};
        ASSERT_EQ(lstat(Path(name).c_str(), &st), 0) << "the file is gone";
        ASSERT_EQ(st.st_mode & S_IFMT, given.type) << "no longer the kind of file it was";
        const bool written = st.st_mtim.tv_sec != kOldTime;
        if (!S_ISREG(st.st_mode)) {
            EXPECT_FALSE(written) << "a file that is no record was written to";
            return;
        }
        std::vector<unsigned char> now = testsupport::ReadBytes(Path(name));
        if (after == After::kUntouched) {
            EXPECT_FALSE(written) << "written back";
        }
        if (after == After::kWrittenBack) {
            EXPECT_TRUE(written) << "not written back";
            const std::size_t at = kit::drop::TimeLeft.offset;
            if (name == std::string(kDrop) && now.size() >= at + 2 &&
                given.bytes.size() >= at + 2) {
                const std::int16_t minutes = MinutesLeftIn(now);
                EXPECT_GE(minutes, expected.minutesLo) << "minutes left written back";
                EXPECT_LE(minutes, expected.minutesHi) << "minutes left written back";
                now[at] = given.bytes[at];
                now[at + 1] = given.bytes[at + 1];
            }
        }
        EXPECT_EQ(now.size(), given.bytes.size()) << "the file's size changed";
        const std::size_t differs = FirstDifference(now, given.bytes);
        EXPECT_EQ(differs, std::string::npos) << "a byte changed at offset " << differs;
    }

    std::map<std::string, Given> given_;
};

// A row of a table goes by its name, in the test's name and in its messages.
template <typename Row>
std::string RowName(const ::testing::TestParamInfo<Row>& info) {
    return info.param.name;
}

template <typename Row>
requires requires(const Row& row) {
    std::string_view(row.name);
}
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

// ---- the caller hangs up while the door writes, at a table of offsets into its output ----

constexpr std::size_t kAtThePrompt = std::string::npos;

struct Offset {
    const char* name;
    std::size_t bytes;  // of the door's output read before the hang-up
    Sysop sysop;
};

// The door first negotiates (15 bytes), then shows its DEMO screen and a WHO screen of 1.6 MB.
const Offset kOffsets[] = {
    {"AtOnce", 0, Sysop::kPipes},
    {"MidNegotiation", 7, Sysop::kPipes},
    {"AfterNegotiation", 15, Sysop::kPipes},
    {"FirstByteOfTheScreen", 16, Sysop::kPipes},
    {"After64KiB", 65537, Sysop::kPipes},
    {"After1MiB", 1 << 20, Sysop::kTerminal},
    {"AtThePrompt", kAtThePrompt, Sysop::kTerminal},
};

class CallerHangsUp : public FaultMatrix,
                      public ::testing::WithParamInterface<std::tuple<Offset, HangUpBy>> {};

TEST_P(CallerHangsUp, EndsWith99AndWritesBack) {
    const auto& [offset, how] = GetParam();
    MakeBbs({{"ScreenLines", "0"}});  // no More prompt
    WriteBigWhoScreen();
    TakeGiven();
    auto door = Start({.clock = Clock::kReal, .sysop = offset.sysop});
    Caller caller(port);
    ASSERT_TRUE(caller.Connected());
    if (offset.bytes == kAtThePrompt)
        ASSERT_TRUE(caller.ReadUntil(kPrompt, kHang));
    else
        ASSERT_TRUE(ReadExactly(caller.Fd(), offset.bytes));
    HangUpOn(caller, how);
    EXPECT_EQ(door->Wait(), 99);
    EXPECT_NE(door->Output().find(kNoCarrier), std::string::npos) << door->Output();
    ExpectHostFiles({.minutesLo = kMinuteTurned});
    ExpectTerminalPutBack(*door);
}

std::string HangUpName(const ::testing::TestParamInfo<std::tuple<Offset, HangUpBy>>& info) {
    const auto& [offset, how] = info.param;
    return std::string(how == HangUpBy::kFin ? "Fin" : "Reset") + offset.name;
}
INSTANTIATE_TEST_SUITE_P(Offsets, CallerHangsUp,
                         ::testing::Combine(::testing::ValuesIn(kOffsets),
                                            ::testing::Values(HangUpBy::kFin, HangUpBy::kReset)),
                         HangUpName);

// ---- a terminating signal, wherever the door is ----

enum class Phase {
    kWriting,     // a big WHO screen on its way to a caller who reads it
    kBlocked,     // the same to a caller who reads nothing: every buffer on the way is full
    kKeyWait,     // the whole screen shown, waiting for the caller's key
    kCallerWait,  // listening, nobody connected yet: nothing has run
};

struct SignalCase {
    const char* name;
    int signo;
    Phase phase;
};

class TerminatingSignal : public FaultMatrix, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(TerminatingSignal, EndsAtOnceWith128PlusTheSignal) {
    const SignalCase& c = GetParam();
    MakeBbs({{"ScreenLines", "0"}});
    // Beyond the buffers also while writing, so that the door is still at it when the signal
    // comes however late the test gets to send it.
    if (c.phase == Phase::kWriting || c.phase == Phase::kBlocked)
        WriteBigWhoScreen(kScreenBeyondTheBuffers);
    TakeGiven();
    auto door = Start({.clock = Clock::kReal, .sysop = Sysop::kTerminal});
    std::unique_ptr<Caller> caller;
    switch (c.phase) {
        case Phase::kWriting:
            caller = std::make_unique<Caller>(port);
            ASSERT_TRUE(caller->ReadUntil("quick brown fox", kHang));
            break;
        case Phase::kBlocked:
            caller = std::make_unique<Caller>(port, 10s, /*receiveBuffer=*/4096);
            ASSERT_TRUE(caller->Connected());
            ASSERT_TRUE(BlockedOnOutput(door->Pid(), caller->Fd()));
            break;
        case Phase::kKeyWait:
            caller = std::make_unique<Caller>(port);
            ASSERT_TRUE(caller->ReadUntil(kPrompt, kHang));
            break;
        case Phase::kCallerWait:
            for (auto until = std::chrono::steady_clock::now() + kHang;
                 !Listening(port) && std::chrono::steady_clock::now() < until;)
                std::this_thread::sleep_for(5ms);
            ASSERT_TRUE(Listening(port));
            break;
    }
    door->Signal(c.signo);
    if (caller) {
        EXPECT_TRUE(caller->ReadUntilClosed(kHang)) << "the caller was not let go";
        if (c.phase != Phase::kKeyWait) {
            EXPECT_EQ(caller->Received().find(kLastLine), std::string::npos)
                << "the whole screen was sent before the signal: the case missed its moment";
        }
    }
    EXPECT_EQ(door->Wait(), 128 + c.signo);
    if (c.phase == Phase::kCallerWait)
        ExpectHostFiles({.drop = After::kUntouched, .config = After::kUntouched});
    else
        ExpectHostFiles({.minutesLo = kMinuteTurned});
    ExpectTerminalPutBack(*door);
}

const SignalCase kSignals[] = {
    {"TermWhileWriting", SIGTERM, Phase::kWriting},
    {"HupWhileWriting", SIGHUP, Phase::kWriting},
    {"IntWhileWriting", SIGINT, Phase::kWriting},
    {"TermWhileBlockedOnOutput", SIGTERM, Phase::kBlocked},
    {"HupWhileBlockedOnOutput", SIGHUP, Phase::kBlocked},
    {"IntWhileBlockedOnOutput", SIGINT, Phase::kBlocked},
    {"TermWhileWaitingForAKey", SIGTERM, Phase::kKeyWait},
    {"HupWhileWaitingForAKey", SIGHUP, Phase::kKeyWait},
    {"IntWhileWaitingForAKey", SIGINT, Phase::kKeyWait},
    {"TermWhileWaitingForTheCaller", SIGTERM, Phase::kCallerWait},
    {"HupWhileWaitingForTheCaller", SIGHUP, Phase::kCallerWait},
    {"IntWhileWaitingForTheCaller", SIGINT, Phase::kCallerWait},
};
INSTANTIATE_TEST_SUITE_P(Signals, TerminatingSignal, ::testing::ValuesIn(kSignals),
                         RowName<SignalCase>);

// ---- another program locks a host file ----

struct LockCase {
    const char* name;
    const char* file;
    bool atStart;  // held from before the door starts; else taken while it waits for a key
};

class ForeignLockOn : public FaultMatrix, public ::testing::WithParamInterface<LockCase> {};

TEST_P(ForeignLockOn, HostFileIsLeftAlone) {
    const LockCase& c = GetParam();
    MakeBbs();
    TakeGiven();
    const bool dropLocked = c.file == std::string(kDrop);
    HostFilesAfter expected{.drop = dropLocked ? After::kUntouched : After::kWrittenBack,
                            .config = dropLocked ? After::kWrittenBack : After::kUntouched};
    std::unique_ptr<ForeignLock> lock;
    std::unique_ptr<DoorProcess> door;
    if (c.atStart) {
        // Locked, the file is as good as missing: the door runs locally, on the sysop's key.
        lock = std::make_unique<ForeignLock>(Path(c.file));
        ASSERT_TRUE(lock->Held());
        door = Start({.keys = "x"});
        Caller caller(port);
        EXPECT_TRUE(caller.ReadUntilClosed(kHang));
        EXPECT_EQ(caller.Received().find("pc/x"), std::string::npos) << "the caller was served";
    } else {
        door = Start({.clock = Clock::kReal});
        Caller caller(port);
        ASSERT_TRUE(caller.ReadUntil(kPrompt, kHang));
        lock = std::make_unique<ForeignLock>(Path(c.file));
        ASSERT_TRUE(lock->Held());
        caller.Send("x");
        EXPECT_TRUE(caller.ReadUntilClosed(kHang));
        expected.minutesLo = kMinuteTurned;
    }
    // The write-back of a file the host holds is skipped without a word, and the end is the
    // normal one.
    EXPECT_EQ(door->Wait(), 0);
    EXPECT_EQ(door->Output().find("Cannot write back"), std::string::npos) << door->Output();
    lock.reset();
    ExpectHostFiles(expected);
}

const LockCase kLocks[] = {
    {"DropFileAtStart", kDrop, true},
    {"ConfigurationAtStart", kConfig, true},
    {"DropFileAtWriteBack", kDrop, false},
    {"ConfigurationAtWriteBack", kConfig, false},
};
INSTANTIATE_TEST_SUITE_P(Locks, ForeignLockOn, ::testing::ValuesIn(kLocks), RowName<LockCase>);

// ---- DOS file operations that fail: a full disk, read-only files ----

enum class Ending {
    kInactivity,  // a remote call that runs to the inactivity time-out: 3 minutes pass
    kLocalKey,    // the sysop's key, the door running locally
};

struct DosFaultCase {
    const char* name;
    const char* fault;  // TAVRIN_DOS_FAULT
    Ending ending;
    HostFilesAfter after;
    std::vector<const char*> reported;  // the files the sysop is told were not written back
};

class DosFault : public FaultMatrix, public ::testing::WithParamInterface<DosFaultCase> {};

TEST_P(DosFault, HostFilesLoseNothing) {
    const DosFaultCase& c = GetParam();
    MakeBbs();
    TakeGiven();
    if (c.ending == Ending::kInactivity) {
        auto door = Start({.dosFault = c.fault});
        Caller caller(port);
        EXPECT_TRUE(caller.ReadUntilClosed(kHang));
        EXPECT_NE(caller.Received().find("Inactivity occured"), std::string::npos);
        EXPECT_EQ(door->Wait(), 0);
        for (const char* name : c.reported)
            EXPECT_NE(door->Output().find(std::string("Cannot write back ") + name),
                      std::string::npos)
                << door->Output();
    } else {
        auto door = Start({.keys = "x", .dosFault = c.fault});
        Caller caller(port);
        EXPECT_TRUE(caller.ReadUntilClosed(kHang));
        EXPECT_EQ(caller.Received().find("pc/x"), std::string::npos) << "the caller was served";
        EXPECT_EQ(door->Wait(), 0);
    }
    ExpectHostFiles(c.after);
}

const DosFaultCase kDosFaults[] = {
    {"DiskFullForTheDropFile",
     "write:pcedoor.da0:full",
     Ending::kInactivity,
     {.drop = After::kKept},
     {kDrop}},
    {"DiskFullForEveryFile",
     "write:*:full",
     Ending::kInactivity,
     {.drop = After::kKept, .config = After::kKept},
     {kDrop, kConfig}},
    {"DropFileRefusesTheWrite",
     "write:PCEDOOR.DA0:5",
     Ending::kInactivity,
     {.drop = After::kKept},
     {kDrop}},
    {"ReadOnlyDropFile", "open:PCEDOOR.DA0:5", Ending::kLocalKey, {.drop = After::kUntouched}, {}},
    {"ReadOnlyConfiguration",
     "open:EXPRESS.CF0:5",
     Ending::kLocalKey,
     {.config = After::kUntouched},
     {}},
    {"UnreadableDropFile",
     "read:PCEDOOR.DA0:5",
     Ending::kLocalKey,
     {.drop = After::kUntouched},
     {}},
};
INSTANTIATE_TEST_SUITE_P(Faults, DosFault, ::testing::ValuesIn(kDosFaults), RowName<DosFaultCase>);

// ---- callers who misbehave ----

struct CallerCase {
    const char* name;
    std::map<std::string, std::string> edits;  // of the drop file
    std::vector<std::string> args;
    bool bigScreen;  // a WHO screen beyond what the buffers on the way hold
    Clock clock;
    // Plays the caller from the moment the door was started.
    std::function<void(DoorProcess&, int port)> play;
    int exitCode;
    HostFilesAfter after;
};

class Misbehaving : public FaultMatrix, public ::testing::WithParamInterface<CallerCase> {};

TEST_P(Misbehaving, Caller) {
    const CallerCase& c = GetParam();
    MakeBbs(c.edits);
    if (c.bigScreen) WriteBigWhoScreen(kScreenBeyondTheBuffers);
    TakeGiven();
    auto door = Start({.args = c.args, .clock = c.clock});
    c.play(*door, port);
    EXPECT_EQ(door->Wait(), c.exitCode) << door->Output();
    ExpectHostFiles(c.after);
}

// IAC DO TTYPE (RFC 854, RFC 1091)
const std::string kDoTtype = "\xff\xfd\x18";

void FloodsKeys(DoorProcess&, int port) {
    Caller caller(port);
    ASSERT_TRUE(caller.Connected());
    std::thread flood([&] { caller.Send(std::string(1 << 20, 'k')); });
    EXPECT_TRUE(caller.ReadUntilClosed(kHang));
    flood.join();  // the door's end stops the flood
}

// A caller with a small receive buffer who reads nothing, so that the door's output fills
// every buffer on the way; then, if `how`, hangs up.
void NeverReads(DoorProcess& door, int port, std::optional<HangUpBy> how) {
    Caller caller(port, 10s, /*receiveBuffer=*/4096);
    ASSERT_TRUE(caller.Connected());
    ASSERT_TRUE(BlockedOnOutput(door.Pid(), caller.Fd()));
    if (how) HangUpOn(caller, *how);
    EXPECT_NE(door.Wait(), -1) << "the door waits for room for ever";
}

void FloodsNegotiation(DoorProcess&, int port) {
    Caller caller(port);
    ASSERT_TRUE(caller.Connected());
    std::thread flood([&] {
        std::string requests;
        for (int i = 0; i < 100000; ++i) requests += kDoTtype;
        caller.Send(requests);
        caller.Send("x");
    });
    EXPECT_TRUE(caller.ReadUntilClosed(kHang));
    flood.join();
    // The same session without the flood, as recorded by the remote tests.
    const std::size_t plain =
        testsupport::ReadBytes(SOURCE_DIR "/tests/e2e/golden/remote_who.bytes").size();
    EXPECT_NE(caller.Received().find(kPrompt), std::string::npos);
    EXPECT_LE(caller.Received().size(), plain + 1024)
        << "answers to 100000 requests for one option";
}

void LeavesSubnegotiationOpen(DoorProcess&, int port) {
    Caller caller(port);
    ASSERT_TRUE(caller.ReadUntil(kPrompt, kHang));
    caller.Send("\xff\xfa\x18" + std::string(100 * 1024, 'k'));  // IAC SB TTYPE, no IAC SE
    caller.Close();
}

// A caller whose client is not in binary mode (it never answers DO BINARY) presses Enter at
// the first of the WHO screen's More prompts and N at the next: Enter is one key however
// the client sends it (RFC 854).
std::function<void(DoorProcess&, int)> PressesNvtEnter(std::string enter) {
    return [enter](DoorProcess&, int port) {
        const std::string more = "More [Y/n] >";
        Caller caller(port);
        ASSERT_TRUE(caller.ReadUntil(more, kHang));
        caller.Send(enter);
        ASSERT_TRUE(caller.ReadUntil(more, kHang, 2)) << caller.Received();
        caller.Send("n");
        ASSERT_TRUE(caller.ReadUntil(kPrompt, kHang));
        caller.Send("x");
        EXPECT_TRUE(caller.ReadUntilClosed(kHang));
        EXPECT_FALSE(caller.ReadUntil(more, 0ms, 3)) << "Enter answered two prompts";
    };
}

const CallerCase kCallers[] = {
    {"FloodsKeys", {}, {}, false, Clock::kVirtual, FloodsKeys, 0, {}},
    {"NeverReadsThenResets",
     {{"ScreenLines", "0"}},
     {},
     true,
     Clock::kReal,
     [](DoorProcess& door, int port) { NeverReads(door, port, HangUpBy::kReset); },
     99,
     {.minutesLo = kMinuteTurned}},
    {"NeverReadsThenCloses",
     {{"ScreenLines", "0"}},
     {},
     true,
     Clock::kReal,
     [](DoorProcess& door, int port) { NeverReads(door, port, HangUpBy::kFin); },
     99,
     {.minutesLo = kMinuteTurned}},
    {"NeverReadsTillTheTimeLimit",
     {{"ScreenLines", "0"}, {"TimeLeft", "1"}},
     {},
     true,
     Clock::kVirtual,
     [](DoorProcess& door, int port) { NeverReads(door, port, std::nullopt); },
     0,
     {.minutesLo = -1, .minutesHi = 0}},
    {"NeverReadsTillInactivityWithoutTimeLimit",
     {{"ScreenLines", "0"}, {"TimeLeft", "1"}},
     {"-T"},
     true,
     Clock::kVirtual,
     [](DoorProcess& door, int port) { NeverReads(door, port, std::nullopt); },
     0,
     {.minutesLo = 1, .minutesHi = 1}},
    {"FloodsNegotiation", {}, {}, false, Clock::kVirtual, FloodsNegotiation, 0, {}},
    {"LeavesSubnegotiationOpenAndHangsUp",
     {},
     {},
     false,
     Clock::kReal,
     LeavesSubnegotiationOpen,
     99,
     {.minutesLo = kMinuteTurned}},
    {"PressesEnterAsNvtCrLf",
     {{"ScreenLines", "3"}},
     {},
     false,
     Clock::kReal,
     PressesNvtEnter("\r\n"),
     0,
     {.minutesLo = kMinuteTurned}},
    {"PressesEnterAsNvtCrNul",
     {{"ScreenLines", "3"}},
     {},
     false,
     Clock::kReal,
     PressesNvtEnter(std::string("\r\0", 2)),
     0,
     {.minutesLo = kMinuteTurned}},
};
INSTANTIATE_TEST_SUITE_P(Callers, Misbehaving, ::testing::ValuesIn(kCallers), RowName<CallerCase>);

// ---- malformed host files ----

enum class Malformed { kEmpty, k100Bytes, kOneByteShort, kRandom, kHuge, kDirectory, kFifo };

struct MalformedCase {
    const char* name;
    const char* file;
    Malformed kind;
};

class MalformedHostFile : public FaultMatrix, public ::testing::WithParamInterface<MalformedCase> {
  protected:
    // Makes the file what the case says; true when the door should still serve the caller.
    bool Spoil(const MalformedCase& c) {
        const std::string path = Path(c.file);
        std::vector<unsigned char> bytes = testsupport::ReadBytes(path);
        const bool drop = c.file == std::string(kDrop);
        switch (c.kind) {
            case Malformed::kEmpty:
                bytes.clear();
                break;
            case Malformed::k100Bytes:
                bytes.resize(100);
                break;
            case Malformed::kOneByteShort:
                bytes.pop_back();
                break;
            case Malformed::kRandom: {
                std::mt19937 random(1996);
                for (auto& b : bytes) b = static_cast<unsigned char>(random());
                // What picks the port stays sane, so that the call is a remote one on COM1;
                // everything else is noise.
                if (drop) {
                    kit::DropFileRecord d;
                    std::copy(bytes.begin(), bytes.end(), d.bytes.begin());
                    pc::Set(d, kit::drop::LocalLogon, false);
                    pc::Set(d, kit::drop::ComPort, std::uint8_t{1});
                    pc::Set(d, kit::drop::CommType, std::uint8_t{0});
                    pc::Set(d, kit::drop::ScreenLines, std::uint16_t{0});
                    bytes.assign(d.bytes.begin(), d.bytes.end());
                } else {
                    kit::HostConfigRecord h;
                    std::copy(bytes.begin(), bytes.end(), h.bytes.begin());
                    pc::Set(h, kit::config::PortIrq, std::uint8_t{0});
                    pc::Set(h, kit::config::PortBase, std::uint16_t{0});
                    bytes.assign(h.bytes.begin(), h.bytes.end());
                }
                testsupport::WriteBytes(path, bytes);
                return true;
            }
            case Malformed::kHuge:  // the record, and 10 MB the host keeps after it
                for (std::size_t i = 0; bytes.size() < 10 * 1000 * 1000; ++i)
                    bytes.push_back(static_cast<unsigned char>(i * 7));
                testsupport::WriteBytes(path, bytes);
                return true;
            case Malformed::kDirectory:
                std::filesystem::remove(path);
                std::filesystem::create_directory(path);
                return false;
            case Malformed::kFifo:
                std::filesystem::remove(path);
                EXPECT_EQ(mkfifo(path.c_str(), 0644), 0);
                return false;
        }
        testsupport::WriteBytes(path, bytes);
        return false;
    }
};

// A file shorter than its record, or no regular file at all, is as good as missing: the door
// runs locally and leaves it alone. A record of noise, or one with more after it, is the
// caller's: the door serves the call and gives every byte back as it was.
TEST_P(MalformedHostFile, NeverCrashesOrHangs) {
    const MalformedCase& c = GetParam();
    MakeBbs();
    const bool served = Spoil(c);
    TakeGiven();
    const bool drop = c.file == std::string(kDrop);
    // -T: the minutes left, noise in the random drop file, are written back as they are.
    auto door = Start({.args = {"-T"}, .clock = Clock::kReal, .keys = served ? "" : "x"});
    Caller caller(port);
    ASSERT_TRUE(caller.Connected());
    if (served) {
        ASSERT_TRUE(caller.ReadUntil(kPrompt, kHang)) << caller.Received();
        caller.Send("x");
    }
    EXPECT_TRUE(caller.ReadUntilClosed(kHang));
    if (!served) {
        EXPECT_EQ(caller.Received().find("pc/x"), std::string::npos) << "the caller was served";
    }
    EXPECT_EQ(door->Wait(), 0) << door->Output();
    HostFilesAfter after;
    if (!served) (drop ? after.drop : after.config) = After::kUntouched;
    after.minutesLo = after.minutesHi = GivenMinutesLeft();
    ExpectHostFiles(after);
}

std::vector<MalformedCase> MalformedCases() {
    const std::pair<Malformed, const char*> kinds[] = {
        {Malformed::kEmpty, "Empty"},
        {Malformed::k100Bytes, "Of100Bytes"},
        {Malformed::kOneByteShort, "OneByteShort"},
        {Malformed::kRandom, "Random"},
        {Malformed::kHuge, "Of10MB"},
        {Malformed::kDirectory, "ADirectory"},
        {Malformed::kFifo, "AFifo"},
    };
    static std::vector<std::string> names;
    std::vector<MalformedCase> cases;
    names.reserve(2 * std::size(kinds));
    for (const char* file : {kDrop, kConfig})
        for (const auto& [kind, name] : kinds) {
            names.push_back(std::string(file == kDrop ? "DropFile" : "Configuration") + name);
            cases.push_back({names.back().c_str(), file, kind});
        }
    return cases;
}
INSTANTIATE_TEST_SUITE_P(Files, MalformedHostFile, ::testing::ValuesIn(MalformedCases()),
                         RowName<MalformedCase>);

}  // namespace
