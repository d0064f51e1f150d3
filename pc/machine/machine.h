// The emulated machine as a whole: its settings (environment variables starting with
// TAVRIN_, the machine's setup as CONFIG.SYS was a DOS machine's), power on and off around
// the program, and the program's entry. Its waits are the scheduler's (pc/scheduler).
#pragma once

#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "pc/bios/keyboard.h"
#include "pc/bios/timer.h"
#include "pc/clock/clock.h"
#include "pc/dos/dos.h"
#include "pc/fossil/fossil.h"
#include "pc/uart/chip.h"
#include "pc/video/video.h"

namespace pc::machine {

struct Settings {
    std::string screenDump;                   // TAVRIN_SCREEN_DUMP: file for the final screen
    std::optional<clock::Micros> clockStart;  // TAVRIN_CLOCK: virtual clock from this time
    bool console = true;                      // TAVRIN_CONSOLE=none: no sysop terminal
    std::string attach;                       // TAVRIN_ATTACH: the sysop console's socket
    bool copyStandardOutput = true;           // without a terminal, copy it to stdout
    std::vector<std::pair<char, std::string>> drives;      // TAVRIN_DRIVE_C=/srv/bbs ...
    bios::MachineClass machine = bios::MachineClass::kAt;  // TAVRIN_MACHINE=at|ps2
    std::uint32_t heapBytes = 64 * 1024;                   // TAVRIN_HEAP: the program's heap
    std::vector<dos::Fault> dosFaults;                     // TAVRIN_DOS_FAULT=OP:NAME:ERROR,...
    video::Adapter adapter = video::Adapter::kVga;         // TAVRIN_VIDEO=vga|ega|cga|mono
    std::string log;                 // TAVRIN_LOG: file the start-up's decisions are appended to
    std::uint32_t emsKilobytes = 0;  // TAVRIN_EMS=KB: expanded memory
    std::uint32_t xmsKilobytes = 0;  // TAVRIN_XMS=KB: extended memory
    dos::Version dosVersion;         // TAVRIN_DOS=3.30: DOS's version
    std::string remoteDrives;        // TAVRIN_REMOTE=CD: network drives
    struct ComPort {
        std::string line;                       // TAVRIN_COMn: what is behind the port
        uart::Type type = uart::Type::k16550A;  // TAVRIN_UARTn=TYPE[,BASE,IRQ]
        std::uint16_t base = 0;                 // 0: the port's standard address
        int irq = -1;                           // -1: the port's standard IRQ
        std::int32_t modemRate = 0;             // TAVRIN_MODEMn=RATE: a modem in front, on line
    };
    ComPort com[8];
    fossil::DriverSettings fossil;  // TAVRIN_FOSSIL=PORTS[,rx=BYTES,tx=BYTES]: a FOSSIL driver
};

// Reads the settings from the environment; false with a message naming the setting when one
// is malformed.
bool ReadSettings(Settings& settings, std::string& error);

// Exit code of a program whose machine setup is malformed (nothing ran).
inline constexpr int kSetupErrorExitCode = 3;
// Exit codes of a program ended by a signal: 128 + the signal's number, as shells report it.
inline constexpr int kSignalExitBase = 128;

// False with a message when a COM port's line cannot be opened.
bool PowerOn(const Settings& settings, std::string& error);
// For tests: a failure is told on stderr.
void PowerOn(const Settings& settings);
void PowerOff();

// Runs a program on the machine: power on, the program, the exit chain, power off. Returns
// the program's exit code.
int RunProgram(int argc, const char* const* argv, void (*program)());
// The same on a machine set up as `settings` says rather than from the environment.
int RunProgram(const Settings& settings, int argc, const char* const* argv, void (*program)());

// One line of the machine's log (TAVRIN_LOG), after the local time and the program's name and
// process id; nothing without a log. Each line is one append, so nodes may share a log.
void Log(std::string_view line);
// What is behind a COM port (TAVRIN_COMn, n = index + 1); empty for a port without a line.
std::string_view ComLineSetting(int comIndex);
// Whether the machine's FOSSIL driver serves the COM port (TAVRIN_FOSSIL).
bool FossilServes(int comIndex);

// Where a child the program runs (the DOS shell's command processor, or any program) gets its
// terminal: where the sysop is. With a console attached, on the console when the door has no
// terminal of its own or the sysop's last key came from the console; otherwise on the door's
// terminal; with neither, it has DOS's console as the machine set it up (standard input and
// output, or /dev/tty beside a caller on stdio).
enum class ChildPlace : std::uint8_t { kDosConsole, kTerminal, kAttachedConsole };
ChildPlace PlaceOfChild(bool consoleAttached, bool hasTerminal, bios::KeyOrigin lastKey);

// The program changed the screen: the sysop's terminal follows at its own pace.
void ScreenChanged();

// The program's standard output. It is shown in the screen's window as the screen library
// writes it, but a bell (code 7) sounds the speaker as the BIOS teletype does; when there is
// no sysop terminal it also goes to the process's standard output as plain text, and with a
// terminal it is printed again on the normal screen after the program, so that switch help
// and error messages stay readable.
// Like every checked write of the runtime, it turns a pending I/O error into a runtime error.
void WriteStandardOutput(std::string_view text,
                         std::source_location where = std::source_location::current());
void FlushStandardOutput();

}  // namespace pc::machine
