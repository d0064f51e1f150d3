#include "pc/machine/machine.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "pc/attach/attach.h"
#include "pc/bios/keyboard.h"
#include "pc/cpu/cpu.h"
#include "pc/dos/dos.h"
#include "pc/dos/exec.h"
#include "pc/dos/memory.h"
#include "pc/ems/ems.h"
#include "pc/fossil/fossil.h"
#include "pc/io/io.h"
#include "pc/line/line.h"
#include "pc/memory/memory.h"
#include "pc/modem/modem.h"
#include "pc/pic/pic.h"
#include "pc/posix/posix.h"
#include "pc/runtime/program.h"
#include "pc/scheduler/device.h"
#include "pc/scheduler/scheduler.h"
#include "pc/speaker/speaker.h"
#include "pc/terminal/terminal.h"
#include "pc/uart/uart.h"
#include "pc/video/cp437.h"
#include "pc/video/dump.h"
#include "pc/video/video.h"
#include "pc/xms/xms.h"

extern char** environ;

namespace pc::machine {
namespace {

Settings g_settings;
std::string g_outputLog;  // standard output, replayed on the normal screen after the run
bool g_ending = false;    // the exit chain runs: signals no longer end the program
int g_standardOutputFd = STDOUT_FILENO;  // where standard output goes without a terminal
int g_consoleFd = -1;                    // /dev/tty, opened when stdio is a caller's line
int g_logFd = -1;                        // TAVRIN_LOG
int g_dosConsoleIn = STDIN_FILENO;       // DOS's console as power-on set it
int g_dosConsoleOut = STDOUT_FILENO;
ChildPlace g_childPlace = ChildPlace::kDosConsole;  // where the running child has its terminal
std::string g_programName = "program";              // the log's name for the program

// The program's own code and data below its heap in its main memory block.
constexpr std::uint32_t kProgramImageBytes = 96 * 1024;
constexpr int kMaxPollFds = 32;

// A terminating signal ends the program through its exit chain, with exit code 128 + the
// signal; once the exit chain runs, it waits no longer for anything the signal would cut.
void EndBySignal(int signo) {
    scheduler::TakePendingSignal();
    if (!g_ending) runtime::Halt(kSignalExitBase + signo);
}

// The sysop's terminal follows the screen when the machine waits: at once when it rests, at
// the frame pace while it only waits for room to send.
void PresentTerminal(bool full) {
    if (!terminal::IsOpen()) return;
    if (full)
        terminal::Present();
    else
        terminal::PresentLazy();
}
const scheduler::Device kConsole = {nullptr, nullptr, nullptr, nullptr, PresentTerminal};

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

bool ReadDriveSetting(const char* entry, Settings& s, std::string& error) {
    // TAVRIN_DRIVE_X=DIR
    const char* prefix = "TAVRIN_DRIVE_";
    std::size_t plen = std::strlen(prefix);
    if (std::strncmp(entry, prefix, plen) != 0) return true;
    const char* rest = entry + plen;
    char letter = rest[0];
    if (!((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z')) || rest[1] != '=' ||
        rest[2] == '\0') {
        error = std::string("TAVRIN_DRIVE_X=DIR expected (X a drive letter), got ") + entry;
        return false;
    }
    s.drives.emplace_back(static_cast<char>(letter & ~0x20), rest + 2);
    return true;
}

bool ParseNumber(std::string_view text, std::uint32_t& value, std::uint32_t max) {
    if (text.empty()) return false;
    std::string t(text);
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(t.c_str(), &end, 0);  // 0x.. for addresses
    if (errno != 0 || *end != '\0' || v > max) return false;
    value = static_cast<std::uint32_t>(v);
    return true;
}

bool ReadComSettings(Settings& s, std::string& error) {
    for (int i = 0; i < 8; ++i) {
        const std::string n = std::to_string(i + 1);
        Settings::ComPort& port = s.com[i];
        if (const char* v = std::getenv(("TAVRIN_COM" + n).c_str()); v && *v) port.line = v;
        if (const char* v = std::getenv(("TAVRIN_UART" + n).c_str()); v && *v) {
            std::string_view text(v);
            std::string_view type = text.substr(0, text.find(','));
            bool ok = uart::ParseType(type, port.type);
            if (ok && type.size() < text.size()) {
                std::string_view rest = text.substr(type.size() + 1);
                std::size_t comma = rest.find(',');
                std::uint32_t base = 0, irq = 0;
                ok = comma != std::string_view::npos &&
                     ParseNumber(rest.substr(0, comma), base, 0xFFF8) && base != 0 &&
                     ParseNumber(rest.substr(comma + 1), irq, 15);
                port.base = static_cast<std::uint16_t>(base);
                port.irq = static_cast<int>(irq);
            }
            if (!ok) {
                error = "TAVRIN_UART" + n + ": expected 8250B, 16450, 16550 or 16550A, " +
                        "optionally followed by ,BASE,IRQ (for example 16550A,0x2E8,5); got " + v;
                return false;
            }
        }
        if (const char* v = std::getenv(("TAVRIN_MODEM" + n).c_str()); v && *v) {
            std::uint32_t rate = 0;
            if (!ParseNumber(v, rate, 1000000) ||
                !modem::IsSupportedRate(static_cast<std::int32_t>(rate))) {
                error = "TAVRIN_MODEM" + n + ": expected a connection rate (300, 1200, 2400, " +
                        "4800, 9600, 14400, 19200, 28800 or 57600); got " + v;
                return false;
            }
            port.modemRate = static_cast<std::int32_t>(rate);
        }
    }
    if (const char* v = std::getenv("TAVRIN_FOSSIL"); v && *v) {
        std::string problem;
        if (!fossil::ParseSettings(v, s.fossil, problem)) {
            error = std::string("TAVRIN_FOSSIL: expected PORTS[,rx=BYTES,tx=BYTES]; ") + problem +
                    "; got " + v;
            return false;
        }
    }
    return true;
}

bool UsesStdioLine(const Settings& s) {
    for (const Settings::ComPort& port : s.com)
        if (line::LineForm(port.line) == "stdio") return true;
    return false;
}

// Where a machine of this class has COM1..COM8 (COM3 and COM4 differ between AT and PS/2).
std::uint16_t StandardComBase(int comIndex, bios::MachineClass machine) {
    static constexpr std::uint16_t kAt[8] = {0x3F8,  0x2F8,  0x3E8,  0x2E8,
                                             0x4220, 0x4228, 0x5220, 0x5228};
    if (machine == bios::MachineClass::kPs2 && (comIndex == 2 || comIndex == 3))
        return comIndex == 2 ? 0x3220 : 0x3228;
    return kAt[comIndex];
}

int StandardComIrq(int comIndex, bios::MachineClass machine) {
    if (machine == bios::MachineClass::kPs2 && (comIndex == 2 || comIndex == 3)) return 3;
    return comIndex == 0 || comIndex == 2 ? 4 : 3;
}

// The COM ports that have a setting get a UART with its line, or the FOSSIL driver's service
// on it when the driver serves them; the others have none, and their addresses read as empty
// bus.
bool InstallComPorts(const Settings& s, std::string& error) {
    if (s.fossil.ports != 0) fossil::Load(s.fossil);
    for (int i = 0; i < 8; ++i) {
        const Settings::ComPort& port = s.com[i];
        if (port.line.empty()) continue;
        const std::string name = "TAVRIN_COM" + std::to_string(i + 1);
        line::Line l = line::OpenLine(port.line, error);
        if (!l) {
            error = name + ": " + error;
            return false;
        }
        if (port.modemRate != 0) {
            modem::ModemModelSettings m;
            m.connectRate = port.modemRate;
            m.startOnline = true;
            l = modem::MakeModem(l, m);
        }
        if (s.fossil.Serves(i)) {
            fossil::Attach(i, l);
            continue;
        }
        const std::uint16_t base = port.base ? port.base : StandardComBase(i, s.machine);
        const int irq = port.irq >= 0 ? port.irq : StandardComIrq(i, s.machine);
        if (!uart::Install(base, irq, port.type, l)) {
            error = name + ": no room for a UART at " + std::to_string(base) + " (IRQ " +
                    std::to_string(irq) + ")";
            return false;
        }
    }
    return true;
}

// Hands what the UARTs and the FOSSIL driver sent to the callers before the lines close: at
// most a couple of seconds for a caller who reads slowly.
void DrainLines() {
    const clock::Micros giveUp = clock::Now() + 2 * clock::kSecond;
    for (;;) {
        uart::FlushLines();
        fossil::FlushLines();
        pollfd fds[kMaxPollFds];
        const int uarts = uart::WaitFds(fds, kMaxPollFds);
        const int n = uarts + fossil::WaitFds(fds + uarts, kMaxPollFds - uarts);
        bool pending = false;
        for (int i = 0; i < n; ++i) pending = pending || (fds[i].events & POLLOUT);
        const clock::Micros left = giveUp - clock::Now();
        if (!pending || left <= 0 || clock::IsVirtual()) return;
        for (int i = 0; i < n; ++i) fds[i].events &= POLLOUT;
        if (poll(fds, static_cast<nfds_t>(n), static_cast<int>(left / 1000) + 1) <= 0) return;
        uart::Ready(fds, uarts);
        fossil::Ready(fds + uarts, n - uarts);
    }
}

// While a DOS shell's child has the terminal: the caller's line goes on as a wire does, its
// bytes reaching the UART (and overrunning it, as nobody reads it), until `fd` says the child
// has ended.
// The attach console stays live meanwhile: it may attach, detach and relay a shell.
void WaitForChild(int fd) {
    for (;;) {
        uart::FlushLines();
        pollfd fds[kMaxPollFds];
        fds[0] = pollfd{fd, POLLIN, 0};
        const int lines = uart::WaitFds(fds + 1, kMaxPollFds - 1);
        pollfd* const console = fds + 1 + lines;
        const int consoles = attach::ChildWaitFds(console, kMaxPollFds - 1 - lines);
        if (poll(fds, static_cast<nfds_t>(1 + lines + consoles), -1) < 0 && errno != EINTR) return;
        uart::Ready(fds + 1, lines);
        attach::ChildReady(console, consoles);
        uart::ServiceUnread();
        if (fds[0].revents) return;
    }
}

// The child's terminal where the sysop is. On the console, DOS's console is the console's
// pseudo-terminal for as long as the child runs, and the door's own terminal (if any) keeps
// the door's screen: nothing of its handling runs.
dos::ChildTerminal ReleaseForChild() {
    g_childPlace = PlaceOfChild(attach::Attached(), terminal::IsOpen(), bios::LastKeyOrigin());
    if (g_childPlace == ChildPlace::kAttachedConsole) {
        const int slave = attach::StartShell();
        if (slave >= 0) {
            dos::SetConsole(slave, slave);
            return {slave, true};
        }
        g_childPlace = terminal::IsOpen() ? ChildPlace::kTerminal : ChildPlace::kDosConsole;
    }
    if (g_childPlace == ChildPlace::kTerminal) {
        terminal::Suspend();
        return {terminal::InputFd(), false};
    }
    return {};
}

void ReclaimAfterChild() {
    switch (g_childPlace) {
        case ChildPlace::kAttachedConsole:
            attach::EndShell();
            dos::SetConsole(g_dosConsoleIn, g_dosConsoleOut);
            break;
        case ChildPlace::kTerminal:
            terminal::Resume();
            break;
        case ChildPlace::kDosConsole:
            break;
    }
    g_childPlace = ChildPlace::kDosConsole;
}

bool ReadKilobytes(const char* name, std::uint32_t& value, std::uint32_t max, std::string& error) {
    const char* v = std::getenv(name);
    if (!v || !*v) return true;
    if (ParseNumber(v, value, max) &&
        std::string_view(v).find_first_not_of("0123456789") == std::string_view::npos)
        return true;
    error = std::string(name) + ": expected a size in kilobytes, 0 to " + std::to_string(max) +
            "; got " + v;
    return false;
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
        // "colour" (and "color") named the VGA when there was no other colour adapter.
        static constexpr std::pair<std::string_view, video::Adapter> kAdapters[] = {
            {"vga", video::Adapter::kVga},   {"colour", video::Adapter::kVga},
            {"color", video::Adapter::kVga}, {"ega", video::Adapter::kEga},
            {"cga", video::Adapter::kCga},   {"mono", video::Adapter::kMono}};
        bool known = false;
        for (const auto& [name, adapter] : kAdapters)
            if (name == v) {
                s.adapter = adapter;
                known = true;
            }
        if (!known) {
            error = std::string("TAVRIN_VIDEO: expected vga, ega, cga or mono, got ") + v;
            return false;
        }
    }
    if (const char* v = std::getenv("TAVRIN_CONSOLE"); v && *v) {
        std::string_view console(v);
        if (console != "auto" && console != "none") {
            error = std::string("TAVRIN_CONSOLE: expected auto or none, got ") + v;
            return false;
        }
        s.console = console == "auto";
    }
    if (const char* v = std::getenv("TAVRIN_ATTACH"); v && *v) s.attach = v;
    if (const char* v = std::getenv("TAVRIN_MACHINE"); v && *v) {
        std::string_view machine(v);
        if (machine != "at" && machine != "ps2") {
            error = std::string("TAVRIN_MACHINE: expected at or ps2, got ") + v;
            return false;
        }
        s.machine = machine == "ps2" ? bios::MachineClass::kPs2 : bios::MachineClass::kAt;
    }
    if (const char* v = std::getenv("TAVRIN_HEAP"); v && *v) {
        if (!ParseNumber(v, s.heapBytes, 512 * 1024) || s.heapBytes < 1024) {
            error = std::string(
                        "TAVRIN_HEAP: expected a heap size in bytes, 1024 to 524288; "
                        "got ") +
                    v;
            return false;
        }
    }
    if (const char* v = std::getenv("TAVRIN_LOG"); v && *v) s.log = v;
    if (const char* v = std::getenv("TAVRIN_DOS_FAULT"); v && *v) {
        std::string problem;
        if (!dos::ParseFaults(v, s.dosFaults, problem)) {
            error = "TAVRIN_DOS_FAULT: expected OP:NAME:ERROR[,OP:NAME:ERROR...]; " + problem;
            return false;
        }
    }
    if (!ReadKilobytes("TAVRIN_EMS", s.emsKilobytes, 32 * 1024, error) ||
        !ReadKilobytes("TAVRIN_XMS", s.xmsKilobytes, 64 * 1024 - 1, error))
        return false;
    if (const char* v = std::getenv("TAVRIN_DOS"); v && *v) {
        if (!dos::ParseVersion(v, s.dosVersion)) {
            error =
                std::string("TAVRIN_DOS: expected a DOS version such as 3.30 or 5.00, got ") + v;
            return false;
        }
    }
    if (const char* v = std::getenv("TAVRIN_REMOTE"); v && *v) {
        for (const char* c = v; *c; ++c)
            if (!((*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z'))) {
                error =
                    std::string("TAVRIN_REMOTE: expected drive letters (for example CD), got ") + v;
                return false;
            }
        s.remoteDrives = v;
    }
    for (char** e = environ; *e; ++e)
        if (!ReadDriveSetting(*e, s, error)) return false;
    return ReadComSettings(s, error);
}

bool PowerOn(const Settings& settings, std::string& error) {
    g_settings = settings;
    g_outputLog.clear();
    g_ending = false;
    fossil::Unload();  // a driver is resident only as the settings load it
    scheduler::Reset();
    scheduler::SetSignalHandler(EndBySignal);
    memory::Clear();
    cpu::Reset();
    io::UnmapAll();
    pic::Reset();
    bios::ResetRom(settings.machine);
    bios::ResetTimer();
    video::Reset(settings.adapter);
    speaker::Reset();
    bios::ResetKeyboard();
    dos::ClearDriveTable();
    for (const auto& [letter, dir] : settings.drives) dos::MapDrive(letter, dir);
    for (char letter : settings.remoteDrives) dos::MarkDriveRemote(letter, true);
    dos::SetVersion(settings.dosVersion);
    dos::ResetMemory(kProgramImageBytes + settings.heapBytes, settings.heapBytes,
                     dos::EnvironmentStrings());
    ems::Reset(settings.emsKilobytes);
    xms::Reset(settings.xmsKilobytes);
    dos::SetInProcessChild({});
    if (settings.clockStart)
        clock::UseVirtualClock(*settings.clockStart);
    else
        clock::UseRealClock();
    dos::SetFaults(settings.dosFaults);
    if (!settings.log.empty()) {
        // Appended to, never truncated; a FIFO without a reader is refused rather than waited on.
        g_logFd = open(settings.log.c_str(),
                       O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
        if (g_logFd < 0) {
            error = "TAVRIN_LOG: cannot open " + settings.log + ": " + std::strerror(errno);
            return false;
        }
    }
    scheduler::InstallSignals();

    // With the caller on standard input and output, the sysop's console is the process's
    // terminal device, if it has one.
    int consoleIn = STDIN_FILENO, consoleOut = STDOUT_FILENO;
    g_standardOutputFd = STDOUT_FILENO;
    if (UsesStdioLine(settings)) {
        g_consoleFd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        consoleIn = consoleOut = g_consoleFd;
        g_standardOutputFd = STDERR_FILENO;
    }
    // Before the lines: a door that cannot publish its console is refused before it waits
    // for a caller.
    if (!settings.attach.empty() && !attach::Open(settings.attach, error)) return false;
    if (!InstallComPorts(settings, error)) return false;
    bool terminal = settings.console && consoleOut >= 0 && terminal::Open(consoleIn, consoleOut);
    // The speaker reaches a person only as the terminal's bell.
    speaker::SetBell(terminal ? terminal::Bell : nullptr);
    bios::SetKeySource(terminal ? terminal::InputFd() : consoleIn);
    if (!terminal && UsesStdioLine(settings)) bios::SetKeySource(-1);
    // DOS's console, which a child of the DOS shell gets as its standard handles: the sysop's
    // terminal, never the caller's line.
    dos::SetConsole(consoleIn, consoleOut);
    g_dosConsoleIn = consoleIn;
    g_dosConsoleOut = consoleOut;
    dos::ChildMachine child;
    child.release = ReleaseForChild;
    child.reclaim = ReclaimAfterChild;
    child.wait = WaitForChild;
    dos::SetChildMachine(child);
    scheduler::Register(&kConsole);
    return true;
}

void PowerOn(const Settings& settings) {
    std::string error;
    if (!PowerOn(settings, error)) std::fprintf(stderr, "%s\n", error.c_str());
}

void PowerOff() {
    FlushStandardOutput();
    if (!g_settings.screenDump.empty() && !video::WriteScreenDump(g_settings.screenDump))
        std::fprintf(stderr, "TAVRIN_SCREEN_DUMP: cannot write %s\n",
                     g_settings.screenDump.c_str());
    if (terminal::IsOpen()) {
        const int fd = terminal::OutputFd();
        if (terminal::HasDrawn()) terminal::Present();
        terminal::Restore();
        posix::WriteAll(fd, g_outputLog);
    }
    g_outputLog.clear();
    attach::Close();
    DrainLines();
    uart::RemoveAll();
    fossil::Unload();
    if (g_consoleFd >= 0) {
        close(g_consoleFd);
        g_consoleFd = -1;
    }
    if (g_logFd >= 0) {
        close(g_logFd);
        g_logFd = -1;
    }
    dos::CloseAllHandles();
    dos::SetCurrentPsp(0);  // no program loaded: DOS's files go on without a PSP
}

int RunProgram(int argc, const char* const* argv, void (*program)()) {
    Settings settings;
    std::string error;
    if (!ReadSettings(settings, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return kSetupErrorExitCode;
    }
    return RunProgram(settings, argc, argv, program);
}

int RunProgram(const Settings& settings, int argc, const char* const* argv, void (*program)()) {
    std::string error;
    if (argc > 0) {
        const std::string_view name = argv[0];
        g_programName = std::string(name.substr(name.find_last_of('/') + 1));
    }
    if (!PowerOn(settings, error)) {
        // A signal that ended the wait for a caller ends the program as a signal does; nothing
        // has run, so there is nothing to write back.
        const int signo = scheduler::TakePendingSignal();
        if (signo == 0) std::fprintf(stderr, "%s\n", error.c_str());
        PowerOff();
        return signo != 0 ? kSignalExitBase + signo : kSetupErrorExitCode;
    }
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
    attach::SendExit(code);
    PowerOff();
    return code;
}

void Log(std::string_view line) {
    if (g_logFd < 0) return;
    const clock::DateTime t = clock::Local();
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d ", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
    std::string text = stamp + g_programName + "[" + std::to_string(getpid()) + "]: ";
    text += line;
    text += '\n';
    (void)!write(g_logFd, text.data(), text.size());  // a log that fails loses its line only
}

ChildPlace PlaceOfChild(bool consoleAttached, bool hasTerminal, bios::KeyOrigin lastKey) {
    if (consoleAttached && (!hasTerminal || lastKey == bios::KeyOrigin::kAttachedConsole))
        return ChildPlace::kAttachedConsole;
    return hasTerminal ? ChildPlace::kTerminal : ChildPlace::kDosConsole;
}

std::string_view ComLineSetting(int comIndex) {
    if (comIndex < 0 || comIndex >= 8) return {};
    return g_settings.com[comIndex].line;
}

bool FossilServes(int comIndex) {
    return comIndex >= 0 && comIndex < 8 && g_settings.fossil.Serves(comIndex);
}

void ScreenChanged() {
    // A long output that never waits is still shown at the frame pace, the clock looked at
    // once in so many changes rather than for every character.
    // A count down rather than a remainder: the usual change is a decrement and a branch.
    constexpr unsigned kChangesPerLook = 512;
    static unsigned changesLeft = kChangesPerLook;
    if (--changesLeft != 0) [[likely]]
        return;
    changesLeft = kChangesPerLook;
    const bool terminalDue = terminal::IsOpen() && terminal::FrameDue();
    if (!terminalDue && !attach::FrameDue()) return;
    // What the program sent goes first: a frame never holds the caller's bytes back.
    scheduler::LetOutputGo();
    if (terminalDue) terminal::Present();
    attach::PresentLazy();
}

namespace {

// DOS's console writes through the BIOS teletype, which sounds BEL instead of showing it:
// the AT BIOS's bell, 896 Hz (timer divisor 1331) for 31/64 s.
void TeletypeBell() {
    constexpr std::uint16_t kBellHertz = 896;
    constexpr unsigned kBellMilliseconds = 484;
    speaker::Sound(kBellHertz);
    scheduler::Delay(kBellMilliseconds);
    speaker::NoSound();
}

}  // namespace

void WriteStandardOutput(std::string_view text, std::source_location where) {
    for (unsigned char c : text) {
        if (c == '\a')
            TeletypeBell();
        else
            video::WriteChar(c);
    }
    if (terminal::IsOpen()) {
        AppendPlain(g_outputLog, text);
    } else if (g_settings.copyStandardOutput) {
        std::string plain;
        AppendPlain(plain, text);
        posix::WriteAll(g_standardOutputFd, plain);
    }
    runtime::IoCheck(where);
}

void FlushStandardOutput() {
    std::fflush(stdout);
}

}  // namespace pc::machine
