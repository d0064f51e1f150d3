#include "pc/dos/exec.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "pc/dos/dos.h"
#include "pc/dos/internal.h"
#include "pc/dos/memory.h"
#include "pc/memory/memory.h"
#include "pc/posix/posix.h"

namespace pc::dos {
namespace {

constexpr std::size_t kMaxEnvironmentBytes = 32 * 1024;
constexpr int kScratchFd = 64;  // where the child's descriptors wait before they take their place

std::uint16_t g_returnCode = 0;
InProcessChild g_inProcess;
ChildMachine g_machine;

struct Far {
    std::uint16_t segment = 0;
    std::uint16_t offset = 0;
};

Far ReadFar(std::uint16_t segment, std::uint16_t offset) {
    return {memory::PeekWord(segment, static_cast<std::uint16_t>(offset + 2)),
            memory::PeekWord(segment, offset)};
}

std::string ReadTail(Far at) {
    const std::uint8_t count = memory::PeekByte(at.segment, at.offset);
    std::string text;
    for (std::uint16_t i = 0; i < count; ++i) {
        const char c = static_cast<char>(
            memory::PeekByte(at.segment, static_cast<std::uint16_t>(at.offset + 1 + i)));
        if (c == '\r') break;
        text += c;
    }
    return text;
}

std::vector<std::string> ReadEnvironment(std::uint16_t segment) {
    std::vector<std::string> strings;
    const std::uint8_t* at = memory::Bytes() + memory::Linear(segment, 0);
    std::size_t i = 0;
    while (i < kMaxEnvironmentBytes && at[i] != 0) {
        std::string entry;
        while (i < kMaxEnvironmentBytes && at[i] != 0) entry += static_cast<char>(at[i++]);
        ++i;
        strings.push_back(entry);
    }
    return strings;
}

std::string Value(const std::vector<std::string>& environment, std::string_view name) {
    for (const std::string& entry : environment) {
        if (entry.size() <= name.size() || entry[name.size()] != '=') continue;
        bool same = true;
        for (std::size_t k = 0; k < name.size(); ++k)
            same = same && std::toupper(static_cast<unsigned char>(entry[k])) ==
                               std::toupper(static_cast<unsigned char>(name[k]));
        if (same) return entry.substr(name.size() + 1);
    }
    return "";
}

std::string BaseName(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A word for sh: in single quotes, a quote inside as '\''.
std::string Quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// A command tail as the words of an argument vector: blanks separate, double quotes group.
std::vector<std::string> SplitWords(std::string_view tail) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, any = false;
    for (char c : tail) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            if (any) words.push_back(word);
            word.clear();
            any = false;
        } else {
            word += c;
            any = true;
        }
    }
    if (any) words.push_back(word);
    return words;
}

bool IsRegular(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The first word of a "/C" command names a DOS program: the host's shell gets its host file,
// and a script without the execute permission (a batch file) is handed to the shell itself.
std::string HostCommand(std::string_view command, const std::string& shell) {
    std::size_t start = 0;
    while (start < command.size() && (command[start] == ' ' || command[start] == '\t')) ++start;
    std::size_t end = start;
    while (end < command.size() && command[end] != ' ' && command[end] != '\t') ++end;
    const std::string word(command.substr(start, end - start));
    std::string host;
    if (word.empty() || HostPath(word, host) != error::kNone || !IsRegular(host))
        return std::string(command);
    const bool runnable = ::access(host.c_str(), X_OK) == 0;
    return (runnable ? "" : Quote(shell) + " ") + Quote(host) + std::string(command.substr(end));
}

// Where "/C" starts in a command processor's tail (after its own switches), or npos.
std::size_t FindRunSwitch(std::string_view tail) {
    for (std::size_t i = 0; i + 1 < tail.size(); ++i) {
        if (tail[i] != '/' || (tail[i + 1] != 'C' && tail[i + 1] != 'c')) continue;
        if (i == 0 || tail[i - 1] == ' ' || tail[i - 1] == '\t') return i;
    }
    return std::string_view::npos;
}

struct Launch {
    std::string path;
    std::vector<std::string> argv;
    std::vector<std::string> environment;
    std::string startupDir;  // the command processor's start-up file, removed after
};

// The start-up file's directory and whatever the command processor left in it (it is ours
// alone: made by mkdtemp, mode 0700).
void RemoveStartupDir(const std::string& dir) {
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string_view name = e->d_name;
            if (name != "." && name != "..") ::unlink((dir + "/" + e->d_name).c_str());
        }
        ::closedir(d);
    }
    ::rmdir(dir.c_str());
}

// The machine's COMMAND.COM: the sysop's shell, with the PROMPT as its prompt and EXIT as
// exit; or, with "/C", the command run through it.
std::uint16_t CommandProcessor(const std::string& tail, Launch& launch) {
    std::string shell = Value(launch.environment, "SHELL");
    if (shell.empty() && std::getenv("SHELL")) shell = std::getenv("SHELL");
    if (shell.empty()) shell = "/bin/sh";
    launch.path = shell;
    const std::size_t run = FindRunSwitch(tail);
    if (run != std::string::npos) {
        std::string command = tail.substr(run + 2);
        launch.argv = {shell, "-c", HostCommand(command, shell)};
        return error::kNone;
    }
    // An interactive shell, started without the sysop's own start-up files (they would set
    // their own prompt), from a file of ours that sets the prompt and the EXIT command.
    const std::string kind = BaseName(shell);
    const std::string prompt = TranslatePrompt(Value(launch.environment, "PROMPT"), kind);
    const char* tmp = std::getenv("TMPDIR");
    std::string dirTemplate = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavrin-shell-XXXXXX";
    if (!::mkdtemp(dirTemplate.data())) return Fail(error::kNotEnoughMemory);
    launch.startupDir = dirTemplate;
    const std::string rc = launch.startupDir + (kind == "zsh" ? "/.zshrc" : "/rc");
    {
        const int out = ::open(rc.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const bool written =
            out >= 0 && posix::WriteAll(out, "PS1=" + Quote(prompt) + "\nalias EXIT=exit\n");
        if (out >= 0 && ::close(out) != 0) return Fail(error::kNotEnoughMemory);
        if (!written) return Fail(error::kNotEnoughMemory);
    }
    std::vector<std::string>& env = launch.environment;
    auto drop = [&](std::string_view name) {
        env.erase(std::remove_if(env.begin(), env.end(),
                                 [&](const std::string& e) {
                                     return e.size() > name.size() && e[name.size()] == '=' &&
                                            e.compare(0, name.size(), name) == 0;
                                 }),
                  env.end());
    };
    drop("PS1");
    drop("ENV");
    drop("ZDOTDIR");
    env.push_back("PS1=" + prompt);
    if (kind == "bash") {
        launch.argv = {shell, "--rcfile", rc, "-i"};
    } else if (kind == "zsh") {
        env.push_back("ZDOTDIR=" + launch.startupDir);
        launch.argv = {shell, "-i"};
    } else {
        env.push_back("ENV=" + rc);
        launch.argv = {shell, "-i"};
    }
    return error::kNone;
}

std::uint16_t ErrorOfErrno(int err) {
    switch (err) {
        case ENOENT:
            return error::kFileNotFound;
        case ENOTDIR:
            return error::kPathNotFound;
        case ENOEXEC:
            return error::kInvalidFormat;
        case ENOMEM:
        case E2BIG:
        case EAGAIN:
            return error::kNotEnoughMemory;
        default:
            return error::kAccessDenied;
    }
}

struct Descriptor {
    int from = -1;
    int to = -1;
};

// The child's descriptors from the job file table of the running process, reached through
// its handle pointer as DOS reaches it.
std::vector<Descriptor> ChildDescriptors(int devNull) {
    std::vector<Descriptor> list;
    const std::uint16_t psp = CurrentPsp();
    const std::uint16_t count =
        std::min<std::uint16_t>(memory::PeekWord(psp, psp::kHandleCount), 255);
    const Far table = ReadFar(psp, psp::kHandlePointer);
    bool standard[3] = {false, false, false};
    for (std::uint16_t h = 0; h < count; ++h) {
        if (h == 3 || h == 4) continue;  // AUX and PRN: no device
        const std::uint8_t entry =
            memory::PeekByte(table.segment, static_cast<std::uint16_t>(table.offset + h));
        if (entry == 0xFF) continue;
        bool inheritable = false;
        int fd = HostDescriptor(entry, inheritable);
        if (!inheritable) continue;
        if (fd < 0 && h < 3) fd = devNull;
        if (fd < 0) continue;
        list.push_back({fd, h});
        if (h < 3) standard[h] = true;
    }
    for (int h = 0; h < 3; ++h)
        if (!standard[h]) list.push_back({devNull, h});
    return list;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (std::string& s : strings) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void StartChild(const Launch& launch, char* const* argv, char* const* envp,
                             const std::vector<Descriptor>& fds, ChildTerminal terminal,
                             bool foreground, int reportFd) {
    struct sigaction dflt {};
    dflt.sa_handler = SIG_DFL;
    sigemptyset(&dflt.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dflt, nullptr);
    if (terminal.ownSession) {
        // Job control and Ctrl-C as on any terminal: the pseudo-terminal's line discipline
        // signals the child's foreground group, never the program's.
        ::setsid();
        ::ioctl(terminal.fd, TIOCSCTTY, 0);
    } else if (foreground) {
        ::setpgid(0, 0);
        ::tcsetpgrp(terminal.fd, ::getpid());  // SIGTTOU is still blocked here
    }
    const int report = ::fcntl(reportFd, F_DUPFD_CLOEXEC, kScratchFd);
    int scratch[32];
    const std::size_t n = std::min<std::size_t>(fds.size(), 32);
    for (std::size_t i = 0; i < n; ++i) scratch[i] = ::fcntl(fds[i].from, F_DUPFD, kScratchFd);
    for (std::size_t i = 0; i < n; ++i)
        if (scratch[i] >= 0) ::dup2(scratch[i], fds[i].to);
    // Nothing else reaches the child: every descriptor that is not one of its own is closed
    // (all of the door's are close-on-exec as well), the report pipe at its exec.
    int highest = 2;
    for (std::size_t i = 0; i < n; ++i) highest = std::max(highest, fds[i].to);
    for (int fd = 0; fd <= highest; ++fd) {
        bool wanted = false;
        for (std::size_t i = 0; i < n; ++i) wanted = wanted || fds[i].to == fd;
        if (!wanted) ::close(fd);
    }
    auto closeRange = [](int first, int last) {
        if (first > last) return;
        if (::syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last),
                      0) != 0)
            for (int fd = first; fd <= std::min(last, 4095); ++fd) ::close(fd);
    };
    closeRange(highest + 1, report - 1);
    closeRange(report + 1, 0x7FFFFFFF);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(launch.path.c_str(), argv, envp);
    const int err = errno;
    (void)!::write(report, &err, sizeof err);
    ::_exit(127);
}

std::uint16_t Decode(int status) {
    if (WIFEXITED(status)) return static_cast<std::uint16_t>(WEXITSTATUS(status) & 0xFF);
    if (WIFSIGNALED(status)) {
        if (WTERMSIG(status) == SIGINT) return static_cast<std::uint16_t>(termination::kCtrlC << 8);
        return static_cast<std::uint16_t>((128 + WTERMSIG(status)) & 0xFF);
    }
    return 0;
}

void WaitForEnd(pid_t pid, int& status) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        if (g_machine.wait) {
            g_machine.wait(pidfd);
        } else {
            pollfd p{pidfd, POLLIN, 0};
            while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
            }
        }
        ::close(pidfd);
    }
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

std::uint16_t RunHost(Launch& launch) {
    std::vector<std::string> argvStrings = launch.argv;
    std::vector<std::string> envStrings = launch.environment;
    std::vector<char*> argv = Pointers(argvStrings);
    std::vector<char*> envp = Pointers(envStrings);
    // The terminal first: where it is decides what DOS's console stands for.
    const ChildTerminal terminal = g_machine.release ? g_machine.release() : ChildTerminal{};
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const std::vector<Descriptor> fds = ChildDescriptors(devNull);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        if (devNull >= 0) ::close(devNull);
        if (g_machine.reclaim) g_machine.reclaim();
        return Fail(error::kNotEnoughMemory);
    }
    const bool foreground = !terminal.ownSession && terminal.fd >= 0 && ::isatty(terminal.fd) &&
                            ::tcgetpgrp(terminal.fd) == ::getpgrp();

    sigset_t all, saved;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, &saved);
    const pid_t pid = ::fork();
    if (pid == 0)
        StartChild(launch, argv.data(), envp.data(), fds, terminal, foreground, report[1]);
    ::sigprocmask(SIG_SETMASK, &saved, nullptr);
    ::close(report[1]);
    if (devNull >= 0) ::close(devNull);
    std::uint16_t result = error::kNone;
    if (pid < 0) {
        result = Fail(error::kNotEnoughMemory);
    } else {
        if (foreground) ::setpgid(pid, pid);
        int status = 0;
        WaitForEnd(pid, status);
        int err = 0;
        if (::read(report[0], &err, sizeof err) == static_cast<ssize_t>(sizeof err))
            result = Fail(ErrorOfErrno(err));
        else
            g_returnCode = Decode(status);
        if (foreground) {
            sigset_t ttou, before;
            sigemptyset(&ttou);
            sigaddset(&ttou, SIGTTOU);
            ::sigprocmask(SIG_BLOCK, &ttou, &before);
            ::tcsetpgrp(terminal.fd, ::getpgrp());
            ::sigprocmask(SIG_SETMASK, &before, nullptr);
        }
    }
    ::close(report[0]);
    if (g_machine.reclaim) g_machine.reclaim();
    return result;
}

// The DOS version's text, as VER shows it.
std::string VersionText() {
    const Version v = GetVersion();
    char text[32];
    std::snprintf(text, sizeof text, "DOS Version %u.%02u", v.major, v.minor);
    return text;
}

}  // namespace

std::string TranslatePrompt(std::string_view prompt, std::string_view shell) {
    const bool bash = shell == "bash";
    const bool zsh = shell == "zsh";
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::string out;
    auto literal = [&](char c) {
        if (bash && (c == '\\' || c == '$' || c == '`')) {
            char octal[8];
            std::snprintf(octal, sizeof octal, "\\%03o",
                          static_cast<unsigned>(static_cast<unsigned char>(c)));
            out += octal;
        } else if (zsh && c == '%') {
            out += "%%";
        } else if (!bash && !zsh && (c == '$' || c == '`' || c == '\\')) {
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    };
    for (std::size_t i = 0; i < prompt.size(); ++i) {
        if (prompt[i] != '$' || i + 1 == prompt.size()) {
            literal(prompt[i]);
            continue;
        }
        switch (std::tolower(static_cast<unsigned char>(prompt[++i]))) {
            case 'p':
                out += zsh ? "%/" : "${PWD}";
                break;
            case 'g':
                literal('>');
                break;
            case 'l':
                literal('<');
                break;
            case 'b':
                literal('|');
                break;
            case 'q':
                literal('=');
                break;
            case '$':
                literal('$');
                break;
            case '_':
                out += '\n';
                break;
            case 'e':
                out += '\x1b';
                break;
            case 'h':
                out += '\b';
                break;
            case 'n': {
                const std::uint8_t d = CurrentDrive();
                if (d != kNoDrive) literal(static_cast<char>('A' + d));
                break;
            }
            case 'v':
                for (char c : VersionText()) literal(c);
                break;
            case 't':
                if (bash) {
                    out += "\\t";
                } else if (zsh) {
                    out += "%*";
                } else {
                    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
                    out += stamp;
                }
                break;
            case 'd':
                if (bash) {
                    out += "\\d";
                } else if (zsh) {
                    out += "%D{%a %m-%d-%Y}";
                } else {
                    std::strftime(stamp, sizeof stamp, "%a %m-%d-%Y", &local);
                    out += stamp;
                }
                break;
            default:  // DOS shows nothing for a code it does not know
                break;
        }
    }
    return out;
}

std::string HostSearchPath(std::string_view dosPath) {
    std::string out;
    std::size_t start = 0;
    while (start <= dosPath.size()) {
        std::size_t end = dosPath.find(';', start);
        if (end == std::string_view::npos) end = dosPath.size();
        const std::string element(dosPath.substr(start, end - start));
        if (!element.empty()) {
            std::string host;
            if (HostPath(element, host) != error::kNone) host = element;
            if (!out.empty()) out += ':';
            out += host;
        }
        start = end + 1;
    }
    return out;
}

std::uint16_t Exec(std::string_view program, std::uint16_t blockSegment,
                   std::uint16_t blockOffset) {
    std::string host;
    if (std::uint16_t err = HostPath(program, host)) return err;
    const std::uint16_t envSegment = memory::PeekWord(blockSegment, blockOffset);
    ChildRequest request;
    request.program = std::string(program);
    request.hostPath = host;
    request.tail = ReadTail(
        ReadFar(blockSegment, static_cast<std::uint16_t>(blockOffset + execblock::kCommandTail)));
    request.environment = ReadEnvironment(
        envSegment != 0 ? envSegment : memory::PeekWord(CurrentPsp(), psp::kEnvironment));
    if (g_inProcess) {
        g_returnCode = g_inProcess(request);
        return error::kNone;
    }

    Launch launch;
    launch.environment = request.environment;
    for (std::string& entry : launch.environment)
        if (entry.size() > 5 && entry.compare(0, 5, "PATH=") == 0)
            entry = "PATH=" + HostSearchPath(entry.substr(5));
    std::uint16_t result = error::kNone;
    if (IsMachineCommandProcessor(host)) {
        result = CommandProcessor(request.tail, launch);
    } else {
        struct stat st {};
        if (::stat(host.c_str(), &st) != 0) return Fail(ErrorOfErrno(errno));
        if (S_ISDIR(st.st_mode)) return Fail(error::kAccessDenied);
        if (!S_ISREG(st.st_mode)) return Fail(error::kFileNotFound);
        if (::access(host.c_str(), X_OK) != 0) return Fail(error::kInvalidFormat);
        launch.path = host;
        launch.argv = {host};
        for (std::string& word : SplitWords(request.tail)) launch.argv.push_back(word);
    }
    if (result == error::kNone) result = RunHost(launch);
    if (!launch.startupDir.empty()) RemoveStartupDir(launch.startupDir);
    return result;
}

std::uint16_t ReturnCode() {
    return g_returnCode;
}

void SetInProcessChild(InProcessChild child) {
    g_inProcess = std::move(child);
}

void SetChildMachine(const ChildMachine& machine) {
    g_machine = machine;
}

void TerminateProcess(std::uint8_t code) {
    std::fflush(nullptr);
    std::exit(code);  // the machine's restorers (the terminal's modes) run at exit
}

}  // namespace pc::dos
