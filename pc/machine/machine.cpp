#include "pc/machine/machine.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>

#include "pc/bios/keyboard.h"
#include "pc/dos/dos.h"
#include "pc/memory/memory.h"
#include "pc/runtime/program.h"
#include "pc/terminal/terminal.h"
#include "pc/video/cp437.h"
#include "pc/video/dump.h"
#include "pc/video/video.h"

extern char** environ;

namespace pc::machine {
namespace {

Settings g_settings;
std::multiset<clock::Micros> g_wakeups;
std::string g_outputLog;   // standard output, replayed on the normal screen after the run
bool g_ending = false;     // the exit chain runs: signals no longer end the program
int g_signalPipe[2] = {-1, -1};
std::atomic<int> g_pendingSignal{0};

void OnTerminatingSignal(int signo) {
    g_pendingSignal.store(signo);
    if (g_signalPipe[1] >= 0) {
        char b = 1;
        ssize_t ignored = write(g_signalPipe[1], &b, 1);
        (void)ignored;
    }
}

void InstallSignalHandlers() {
    if (g_signalPipe[0] < 0 && pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        g_signalPipe[0] = g_signalPipe[1] = -1;
    struct sigaction sa {};
    sa.sa_handler = OnTerminatingSignal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGTERM, SIGHUP, SIGINT}) sigaction(s, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);  // a vanished reader is an error result, not an end
}

void DrainSignalPipe() {
    char buf[16];
    while (g_signalPipe[0] >= 0 && read(g_signalPipe[0], buf, sizeof buf) > 0) {
    }
}

// Plain text of what the program wrote to standard output: CP437 as UTF-8, line ends as
// LF alone, and no control characters.
void AppendPlain(std::string& out, std::string_view text) {
    for (unsigned char c : text) {
        if (c == '\n' || c == '\t')
            out += static_cast<char>(c);
        else if (c >= 32)
            video::AppendCp437AsUtf8(out, std::string_view(reinterpret_cast<char*>(&c), 1));
    }
}

void WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool ReadDriveSetting(const char* entry, Settings& s, std::string& error) {
    // TAVRIN_DRIVE_X=DIR
    const char* prefix = "TAVRIN_DRIVE_";
    std::size_t plen = std::strlen(prefix);
    if (std::strncmp(entry, prefix, plen) != 0) return true;
    const char* rest = entry + plen;
    char letter = rest[0];
    if (!((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z')) ||
        rest[1] != '=' || rest[2] == '\0') {
        error = std::string("TAVRIN_DRIVE_X=DIR expected (X a drive letter), got ") + entry;
        return false;
    }
    s.drives.emplace_back(static_cast<char>(letter & ~0x20), rest + 2);
    return true;
}

}  // namespace

bool ReadSettings(Settings& s, std::string& error) {
    s = Settings{};
    if (const char* v = std::getenv("TAVRIN_SCREEN_DUMP")) s.screenDump = v;
    if (const char* v = std::getenv("TAVRIN_CLOCK"); v && *v) {
        clock::Micros t = 0;
        if (!clock::Parse(v, t)) {
            error = std::string("TAVRIN_CLOCK: expected YYYY-MM-DDTHH:MM:SS, got ") + v;
            return false;
        }
        s.clockStart = t;
    }
    if (const char* v = std::getenv("TAVRIN_VIDEO"); v && *v) {
        std::string_view video(v);
        if (video != "colour" && video != "color" && video != "mono") {
            error = std::string("TAVRIN_VIDEO: expected colour or mono, got ") + v;
            return false;
        }
        s.monochrome = video == "mono";
    }
    if (const char* v = std::getenv("TAVRIN_CONSOLE"); v && *v) {
        std::string_view console(v);
        if (console != "auto" && console != "none") {
            error = std::string("TAVRIN_CONSOLE: expected auto or none, got ") + v;
            return false;
        }
        s.console = console == "auto";
    }
    for (char** e = environ; *e; ++e)
        if (!ReadDriveSetting(*e, s, error)) return false;
    return true;
}

void PowerOn(const Settings& settings) {
    g_settings = settings;
    g_wakeups.clear();
    g_outputLog.clear();
    g_ending = false;
    g_pendingSignal.store(0);
    memory::Clear();
    video::Reset(settings.monochrome ? video::kModeMonoText : video::kModeColourText);
    bios::ResetKeyboard();
    if (settings.clockStart)
        clock::UseVirtualClock(*settings.clockStart);
    else
        clock::UseRealClock();
    dos::ClearDriveTable();
    for (const auto& [letter, dir] : settings.drives) dos::MapDrive(letter, dir);
    InstallSignalHandlers();
    bool terminal = settings.console && terminal::Open(STDIN_FILENO, STDOUT_FILENO);
    bios::SetKeySource(terminal ? terminal::InputFd() : STDIN_FILENO);
}

void PowerOff() {
    FlushStandardOutput();
    if (!g_settings.screenDump.empty() && !video::WriteScreenDump(g_settings.screenDump))
        std::fprintf(stderr, "TAVRIN_SCREEN_DUMP: cannot write %s\n",
                     g_settings.screenDump.c_str());
    if (terminal::IsOpen()) {
        if (terminal::HasDrawn()) terminal::Present();
        terminal::Restore();
        WriteAll(STDOUT_FILENO, g_outputLog);
    }
    g_outputLog.clear();
    dos::CloseAllHandles();
}

int RunProgram(int argc, const char* const* argv, void (*program)()) {
    Settings settings;
    std::string error;
    if (!ReadSettings(settings, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return kSetupErrorExitCode;
    }
    PowerOn(settings);
    runtime::SetCommandLine(argc, argv);
    runtime::Program() = runtime::ProgramState{};
    try {
        program();
    } catch (const runtime::ProgramEnd&) {
    }
    g_ending = true;
    runtime::RunExitChain();
    if (std::string text = runtime::UnclearedErrorText(); !text.empty()) {
        try {
            WriteStandardOutput(text + "\r\n");
        } catch (const runtime::ProgramEnd&) {
        }
    }
    int code = runtime::Program().exitCode & 0xFF;
    PowerOff();
    return code;
}

void ScreenChanged() {
    if (terminal::IsOpen()) terminal::PresentLazy();
}

void Delay(unsigned milliseconds) {
    clock::Micros until = clock::Now() + static_cast<clock::Micros>(milliseconds) * 1000;
    if (clock::IsVirtual()) {
        clock::AdvanceTo(until);
    } else {
        if (terminal::IsOpen()) terminal::PresentLazy();
        for (clock::Micros left; (left = until - clock::Now()) > 0;) {
            timespec ts{static_cast<time_t>(left / clock::kSecond),
                        static_cast<long>(left % clock::kSecond) * 1000};
            nanosleep(&ts, nullptr);
            CheckSignals();
        }
    }
    CheckSignals();
}

void AddWakeup(clock::Micros at) { g_wakeups.insert(at); }

void Idle() {
    CheckSignals();
    clock::Micros now = clock::Now();
    while (!g_wakeups.empty() && *g_wakeups.begin() <= now) g_wakeups.erase(g_wakeups.begin());
    std::optional<clock::Micros> wake;
    if (!g_wakeups.empty()) wake = *g_wakeups.begin();

    if (terminal::IsOpen()) terminal::Present();
    pollfd fds[2];
    nfds_t n = 0;
    if (bios::KeySource() >= 0) fds[n++] = {bios::KeySource(), POLLIN, 0};
    if (g_signalPipe[0] >= 0) fds[n++] = {g_signalPipe[0], POLLIN, 0};

    int timeoutMs = -1;
    if (wake && !clock::IsVirtual())
        timeoutMs = static_cast<int>((*wake - now + 999) / 1000);
    if (wake && clock::IsVirtual()) timeoutMs = 0;
    int ready = poll(fds, n, timeoutMs);
    if (ready == 0 && wake && clock::IsVirtual()) clock::AdvanceTo(*wake);
    CheckSignals();
}

void CheckSignals() {
    int signo = g_pendingSignal.load();
    if (signo == 0 || g_ending) return;
    g_pendingSignal.store(0);
    DrainSignalPipe();
    runtime::Halt(kSignalExitBase + signo);
}

void WriteStandardOutput(std::string_view text, std::source_location where) {
    for (unsigned char c : text) video::WriteChar(c);
    if (terminal::IsOpen()) {
        AppendPlain(g_outputLog, text);
    } else if (g_settings.copyStandardOutput) {
        std::string plain;
        AppendPlain(plain, text);
        std::fwrite(plain.data(), 1, plain.size(), stdout);
    }
    runtime::IoCheck(where);
}

void FlushStandardOutput() { std::fflush(stdout); }

}  // namespace pc::machine
