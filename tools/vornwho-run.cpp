// vornwho-run: the door command a BBS host of today runs for one caller. It reads the drop
// file the host wrote (DOOR32.SYS, the 52-line DOOR.SYS or DORINFOn.DEF), writes the door's
// own drop file and configuration into a private directory, and runs the door in its own
// directory with PCEXPRESS naming the private one and the caller's connection (a socket the
// host hands over, standard input and output, or a serial device) behind the door's COM1.
// Afterwards it carries back to the host's drop file what hosts read back, the minutes left
// and the security level, removes the private directory and ends with the door's exit code.
//
// This is a plain Linux program, not one of the emulated machine: it uses the host's calls
// directly. The caller's descriptor is handed on as it came: its file status flags, shared
// with the host, are never changed.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/lifecycle/host_records.h"
#include "tools/launcher/drop_forms.h"
#include "tools/launcher/records.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using launcher::Call;
using launcher::DropForm;
using launcher::Link;

// The launcher refused its input: nothing ran and nothing was written, as the machine's own
// setup errors end a door.
constexpr int kExitRefused = 3;
constexpr int kExitExecFailed = 127;
constexpr int kSignalExitBase = 128;
constexpr std::size_t kMaxConfigBytes = 64 * 1024;
// The kit keeps its host directory in 79 characters, the backslash it appends included.
constexpr std::size_t kMaxPrivateDir = 78;

constexpr std::string_view kUsage =
    "usage: vornwho-run [OPTIONS] DROPFILE [-- DOOR SWITCHES]\n"
    "  DROPFILE             DOOR32.SYS, DOOR.SYS (52 lines) or DORINFOn.DEF, told by its name\n"
    "  -f, --form FORM      door32, doorsys or dorinfo: the form of a drop file named otherwise\n"
    "  -s, --socket N       the caller is on the inherited socket N (telnet)\n"
    "      --stdio          the caller is on standard input and output\n"
    "      --tty DEVICE     the caller is on a serial device\n"
    "      --local          the caller is at the console: no line\n"
    "                       (without one of these: as DOOR32.SYS says; a local call otherwise)\n"
    "  -n, --node N         the node number, 0..255 (default: the drop file's)\n"
    "  -c, --config FILE    the sysop's settings: BoardName, SysopName, BbsLocation,\n"
    "                       ScreenFilesDir, ColourPalette1..6 (PC colours), one 'Field = value'\n"
    "                       a line\n"
    "  -d, --door-dir DIR   the door's directory, with NODE.CFG, DEMO and VN!WHO.ANS\n"
    "                       (default: the current directory)\n"
    "      --door PROGRAM   the door (default: vornwho beside this program)\n"
    "      --keep-drop-file leave DROPFILE as it is (no minutes left, no level carried back)\n"
    "  -h, --help           this text\n"
    "Door switches after -- go to the door (-N is not one of them: the private directory has\n"
    "the node's files). Exit code: the door's; 3 when the launcher refused its input (nothing\n"
    "ran, nothing was written).\n";

enum class CallerOn : std::uint8_t { kDropFile, kSocket, kStdio, kTty, kLocal };

struct Options {
    std::string dropFile;
    std::optional<DropForm> form;
    CallerOn callerOn = CallerOn::kDropFile;
    int socket = -1;
    std::string tty;
    std::optional<int> node;
    std::string configFile;
    std::string doorDir;
    std::string door;
    bool keepDropFile = false;
    std::vector<std::string> doorSwitches;
};

struct Refusal {
    std::string message;
};

[[noreturn]] void Refuse(const std::string& message) {
    throw Refusal{message};
}

std::string Errno() {
    return std::strerror(errno);
}

bool ParseInt(std::string_view text, long low, long high, long& value) {
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return !text.empty() && ec == std::errc() && ptr == end && value >= low && value <= high;
}

Options ParseOptions(int argc, char** argv) {
    Options o;
    std::vector<std::string_view> args(argv + 1, argv + argc);
    auto value = [&](std::size_t& i, std::string_view option) -> std::string {
        const std::string_view a = args[i];
        if (const std::size_t eq = a.find('='); a.starts_with("--") && eq != std::string_view::npos)
            return std::string(a.substr(eq + 1));
        if (i + 1 >= args.size()) Refuse(std::string(option) + " needs a value");
        return std::string(args[++i]);
    };
    auto callerOn = [&](CallerOn on, std::string_view option) {
        if (o.callerOn != CallerOn::kDropFile)
            Refuse("say the caller's connection once (" + std::string(option) + " after another)");
        o.callerOn = on;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        const std::string_view name = a.substr(0, a.find('='));
        if (a == "--") {
            for (++i; i < args.size(); ++i) o.doorSwitches.emplace_back(args[i]);
            break;
        }
        if (a == "-h" || a == "--help") {
            std::cout << kUsage;
            std::exit(0);
        } else if (name == "-f" || name == "--form") {
            const std::string word = value(i, "--form");
            o.form = launcher::FormOfWord(word);
            if (!o.form) Refuse("--form " + word + ": expected door32, doorsys or dorinfo");
        } else if (name == "-s" || name == "--socket") {
            callerOn(CallerOn::kSocket, "--socket");
            const std::string n = value(i, "--socket");
            long fd = 0;
            if (!ParseInt(n, 0, 0x7FFFFFFF, fd)) Refuse("--socket " + n + ": not a descriptor");
            o.socket = static_cast<int>(fd);
        } else if (a == "--stdio") {
            callerOn(CallerOn::kStdio, "--stdio");
        } else if (name == "--tty") {
            callerOn(CallerOn::kTty, "--tty");
            o.tty = value(i, "--tty");
        } else if (a == "--local") {
            callerOn(CallerOn::kLocal, "--local");
        } else if (name == "-n" || name == "--node") {
            const std::string n = value(i, "--node");
            long node = 0;
            if (!ParseInt(n, 0, 255, node))
                Refuse("--node " + n + ": the door's node field holds 0..255");
            o.node = static_cast<int>(node);
        } else if (name == "-c" || name == "--config") {
            o.configFile = value(i, "--config");
        } else if (name == "-d" || name == "--door-dir") {
            o.doorDir = value(i, "--door-dir");
        } else if (name == "--door") {
            o.door = value(i, "--door");
        } else if (a == "--keep-drop-file") {
            o.keepDropFile = true;
        } else if (a.starts_with("-") && a.size() > 1) {
            Refuse("unknown option " + std::string(a) + " (vornwho-run --help lists them)");
        } else if (o.dropFile.empty()) {
            o.dropFile = a;
        } else {
            Refuse("one drop file only (" + std::string(a) + " after " + o.dropFile + ")");
        }
    }
    if (o.dropFile.empty()) Refuse("no drop file given");
    for (const std::string& s : o.doorSwitches) {
        if (s.size() >= 2 && (s[0] == '-' || s[0] == '/') && (s[1] == 'N' || s[1] == 'n'))
            Refuse("door switch " + s +
                   ": the door gets its node's files in its own directory, under node 0; give "
                   "the node with --node");
    }
    return o;
}

// A whole regular file, at most `limit` bytes; opened without waiting on a FIFO.
std::string ReadSmallFile(const std::string& path, std::size_t limit, std::string_view what) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) Refuse("cannot read the " + std::string(what) + " " + path + ": " + Errno());
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        Refuse("the " + std::string(what) + " " + path + " is not a regular file");
    }
    if (static_cast<std::uintmax_t>(st.st_size) > limit) {
        ::close(fd);
        Refuse("the " + std::string(what) + " " + path + " is " + std::to_string(st.st_size) +
               " bytes, more than " + std::to_string(limit));
    }
    std::string bytes;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const std::string why = Errno();
            ::close(fd);
            Refuse("cannot read the " + std::string(what) + " " + path + ": " + why);
        }
        if (n == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(n));
        if (bytes.size() > limit) break;  // grown since: the parser names the size
    }
    ::close(fd);
    return bytes;
}

bool SameFile(int a, int b) {
    struct stat sa {};
    struct stat sb {};
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// The caller's socket as the host handed it over: open, a connected stream socket.
void CheckSocket(int fd, const std::string& named) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) Refuse(named + " is not an open descriptor");
    if (!S_ISSOCK(st.st_mode)) Refuse(named + " is not a socket");
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM)
        Refuse(named + " is not a stream socket");
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0)
        Refuse(named + " is not connected to a caller (" + Errno() + ")");
}

// What is behind the door's COM1: a setting of its own (stdio, tty:DEVICE), or a descriptor
// the door inherits (the caller's socket, the host's open serial device); neither for a local
// call.
struct Line {
    std::string setting;
    int fd = -1;
    bool fdIsSocket = false;
    bool Remote() const { return !setting.empty() || fd >= 0; }
};

Line ChooseLine(const Options& o, const Call& call) {
    const std::string form(launcher::FormName(call.form));
    switch (o.callerOn) {
        case CallerOn::kSocket:
            CheckSocket(o.socket, "the caller's socket " + std::to_string(o.socket));
            return {"", o.socket, true};
        case CallerOn::kStdio:
            if (::fcntl(STDIN_FILENO, F_GETFL) < 0 || ::fcntl(STDOUT_FILENO, F_GETFL) < 0)
                Refuse("--stdio: standard input or output is closed");
            return {"stdio"};
        case CallerOn::kTty: {
            struct stat st {};
            if (::stat(o.tty.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
                Refuse("--tty " + o.tty + " is not a serial device");
            return {"tty:" + o.tty};
        }
        case CallerOn::kLocal:
            return {};
        case CallerOn::kDropFile:
            break;
    }
    switch (call.link) {
        case Link::kLocal:
            return {};
        case Link::kSocket:
            try {
                CheckSocket(call.handle, "the caller's socket handle " +
                                             std::to_string(call.handle) + " (" + form +
                                             " line 2)");
            } catch (const Refusal& r) {
                Refuse(r.message +
                       "; for a host that relays the caller through standard input "
                       "and output, say --stdio");
            }
            return {"", call.handle, true};
        case Link::kSerial:
            if (call.form == DropForm::kDoor32) {
                // The host's open serial device, inherited as it is.
                if (call.handle < 0 || !::isatty(call.handle))
                    Refuse("the caller's comm handle " + std::to_string(call.handle) + " (" + form +
                           " line 2) is not an open serial device");
                return {"", call.handle, false};
            }
            Refuse(form + " says the caller is on COM" + std::to_string(call.comPort) +
                   ": say how the caller is connected with --tty DEVICE, --socket N or --stdio");
    }
    return {};
}

std::string DefaultDoor() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("vornwho") : (self.parent_path() / "vornwho").string();
}

// The private directory for the door's host files, short enough for the kit's host
// directory; $TMPDIR when it is, /tmp else.
std::string MakePrivateDir() {
    std::vector<std::string> bases;
    if (const char* t = std::getenv("TMPDIR"); t && t[0] == '/') bases.emplace_back(t);
    bases.emplace_back("/tmp");
    for (std::string base : bases) {
        while (base.size() > 1 && base.back() == '/') base.pop_back();
        std::string pattern = base + "/vornwho-XXXXXX";
        if (pattern.size() > kMaxPrivateDir) continue;
        if (::mkdtemp(pattern.data()) != nullptr) return pattern;  // mode 0700
    }
    Refuse("cannot make a private directory in $TMPDIR or /tmp: " + Errno());
}

void WriteNewFile(const std::string& path, std::span<const std::uint8_t> bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    bool ok = fd >= 0;
    std::size_t done = 0;
    while (ok && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    const std::string why = Errno();
    if (fd >= 0 && ::close(fd) != 0) ok = false;
    if (!ok) Refuse("cannot write " + path + ": " + why);
}

// The door's view of the call as it left it: its drop file's level and minutes left.
std::optional<std::pair<std::uint16_t, std::int16_t>> ReadBackRecord(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    kit::DropFileRecord r;
    std::size_t done = 0;
    while (done < r.bytes.size()) {
        const ssize_t n = ::read(fd, r.bytes.data() + done, r.bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (done < r.bytes.size()) return std::nullopt;
    return std::make_pair(pc::Get(r, kit::drop::SecurityLevel), pc::Get(r, kit::drop::TimeLeft));
}

// ---- Running the door ---------------------------------------------------------------------

volatile sig_atomic_t g_child = 0;
volatile sig_atomic_t g_pendingSignal = 0;

// The host's signals for the call (hang-up, interrupt, end) go on to the door, which writes
// its files back and ends; the launcher then cleans up after it. A quit is passed on as an
// end: its own default would leave the door no time to write anything back.
void Forward(int signo) {
    if (signo == SIGQUIT) signo = SIGTERM;
    if (g_child > 0)
        ::kill(static_cast<pid_t>(g_child), signo);
    else
        g_pendingSignal = signo;
}

constexpr int kForwarded[] = {SIGHUP, SIGINT, SIGTERM, SIGQUIT};

struct DoorRun {
    std::string program;
    std::string dir;
    std::vector<std::string> argv;
    std::vector<std::string> env;
    Line line;
};

// In the child: the door's standard descriptors and its line, then the door. Only calls that
// are safe after fork.
[[noreturn]] void StartDoor(const DoorRun& run, pid_t parent) {
    for (int s : kForwarded) ::signal(s, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // A launcher killed outright hangs the door up rather than leave it running.
    ::prctl(PR_SET_PDEATHSIG, SIGHUP);
    if (::getppid() != parent) ::_exit(kExitExecFailed);
    if (::chdir(run.dir.c_str()) != 0) {
        std::fprintf(stderr, "vornwho-run: cannot enter %s: %s\n", run.dir.c_str(),
                     Errno().c_str());
        ::_exit(kExitExecFailed);
    }
    std::vector<std::string> env = run.env;
    if (run.line.fd >= 0) {
        int fd = run.line.fd;
        // Standard input, output and error are the door's own: a caller who came on one of
        // them (inetd) gets a descriptor of its own, and the three go to /dev/null.
        if (fd <= STDERR_FILENO) fd = ::fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
        ::fcntl(fd, F_SETFD, 0);  // inherited by the door: a descriptor flag, the host's is its own
        const int null = ::open("/dev/null", O_RDWR);
        for (int std = STDIN_FILENO; std <= STDERR_FILENO; ++std)
            if (null >= 0 && SameFile(std, fd)) ::dup2(null, std);
        if (null > STDERR_FILENO) ::close(null);
        env.push_back((run.line.fdIsSocket ? "TAVRIN_COM1=fd:" : "TAVRIN_COM1=tty:/dev/fd/") +
                      std::to_string(fd));
    }
    std::vector<char*> argv;
    for (const std::string& a : run.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    ::execve(run.program.c_str(), argv.data(), envp.data());
    std::fprintf(stderr, "vornwho-run: cannot start %s: %s\n", run.program.c_str(),
                 Errno().c_str());
    ::_exit(kExitExecFailed);
}

int RunDoor(const DoorRun& run) {
    // A host that stops reading the launcher's messages must not end it before it cleans up.
    ::signal(SIGPIPE, SIG_IGN);
    struct sigaction forward {};
    forward.sa_handler = Forward;
    sigemptyset(&forward.sa_mask);
    sigset_t block;
    sigemptyset(&block);
    for (int s : kForwarded) {
        ::sigaction(s, &forward, nullptr);
        sigaddset(&block, s);
    }
    sigset_t previous;
    ::sigprocmask(SIG_BLOCK, &block, &previous);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) StartDoor(run, parent);
    if (pid > 0) g_child = pid;
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) {
        std::cerr << "vornwho-run: cannot start the door: " << Errno() << '\n';
        return kExitExecFailed;
    }
    if (g_pendingSignal != 0) ::kill(pid, g_pendingSignal);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    g_child = 0;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return kSignalExitBase + WTERMSIG(status);
    return kExitExecFailed;
}

std::vector<std::string> DoorEnvironment(const std::string& privateDir, const Line& line,
                                         bool stdio) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry = *e;
        if (entry.starts_with("PCEXPRESS=") || entry.starts_with("TAVRIN_COM1=")) continue;
        if (stdio && entry.starts_with("TAVRIN_CONSOLE=")) continue;
        env.emplace_back(entry);
    }
    env.push_back("PCEXPRESS=" + privateDir);
    if (!line.setting.empty()) env.push_back("TAVRIN_COM1=" + line.setting);
    // The caller's terminal is the process's: no sysop screen drawn over it.
    if (stdio) env.emplace_back("TAVRIN_CONSOLE=none");
    return env;
}

int Launch(const Options& o) {
    const std::optional<DropForm> form = o.form ? o.form : launcher::FormOfName(o.dropFile);
    if (!form)
        Refuse("cannot tell the form of " + o.dropFile +
               " from its name (DOOR32.SYS, DOOR.SYS, DORINFOn.DEF): say --form door32, doorsys "
               "or dorinfo");
    const std::string dropBytes =
        ReadSmallFile(o.dropFile, launcher::kMaxDropFileBytes, "drop file");
    const launcher::Parsed parsed = launcher::ParseDropFile(*form, dropBytes, o.dropFile);
    if (!parsed.error.empty()) Refuse(o.dropFile + ": " + parsed.error);
    const Call& call = parsed.call;

    launcher::SysopConfig config;
    if (!o.configFile.empty()) {
        const std::string text = ReadSmallFile(o.configFile, kMaxConfigBytes, "configuration");
        if (text.size() > kMaxConfigBytes)
            Refuse("the configuration " + o.configFile + " is too long");
        if (std::string error = launcher::ParseSysopConfig(text, o.configFile, config);
            !error.empty())
            Refuse(error);
    }
    const std::optional<int> node = o.node ? o.node : call.node;
    if (!node) Refuse(o.dropFile + " names no node: give it with --node N");

    const Line line = ChooseLine(o, call);
    const bool remote = line.Remote();

    DoorRun run;
    run.program = o.door.empty() ? DefaultDoor() : o.door;
    if (::access(run.program.c_str(), X_OK) != 0)
        Refuse("cannot run the door " + run.program + ": " + Errno());
    std::error_code ec;
    run.dir = o.doorDir.empty() ? fs::current_path(ec).string() : o.doorDir;
    if (!fs::is_directory(run.dir, ec))
        Refuse("the door's directory " + run.dir + " is not a directory");
    run.argv.push_back(run.program);
    run.argv.insert(run.argv.end(), o.doorSwitches.begin(), o.doorSwitches.end());
    run.line = line;

    const kit::DropFileRecord drop =
        launcher::MakeDropRecord(call, static_cast<std::uint8_t>(*node), remote);
    const kit::HostConfigRecord hostConfig = launcher::MakeConfigRecord(config, call);

    const std::string privateDir = MakePrivateDir();
    const std::string dropPath = privateDir + "/PCEDOOR.DA0";
    try {
        WriteNewFile(dropPath, drop.bytes);
        WriteNewFile(privateDir + "/EXPRESS.CF0", hostConfig.bytes);
    } catch (const Refusal&) {
        fs::remove_all(privateDir, ec);
        throw;
    }
    run.env = DoorEnvironment(privateDir, line, o.callerOn == CallerOn::kStdio);

    const int code = RunDoor(run);

    const auto after = ReadBackRecord(dropPath);
    fs::remove_all(privateDir, ec);
    if (ec)
        std::cerr << "vornwho-run: cannot remove " << privateDir << ": " << ec.message() << '\n';
    if (o.keepDropFile || !after) return code;
    const std::uint16_t level = after->first;
    const auto minutes = static_cast<std::int16_t>(std::max<std::int16_t>(after->second, 0));
    if (level == call.securityLevel && minutes == call.minutesLeft) return code;
    const std::string back = launcher::WithReadBack(*form, parsed.text, level, minutes);
    // In place, so that the file keeps its owner and mode for the host.
    const int fd =
        ::open(o.dropFile.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    bool ok = fd >= 0;
    std::size_t done = 0;
    while (ok && done < back.size()) {
        const ssize_t n = ::write(fd, back.data() + done, back.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    if (!ok)
        std::cerr << "vornwho-run: cannot write " << o.dropFile << " back: " << Errno() << '\n';
    if (fd >= 0) ::close(fd);
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Launch(ParseOptions(argc, argv));
    } catch (const Refusal& r) {
        std::cerr << "vornwho-run: " << r.message << "; the door was not started\n";
        return kExitRefused;
    }
}
