// Program execution (interrupt 21h function 4B00h) and its return code (4Dh).
//
// A child here is a real process on the host, not a program loaded into the arena: EXEC reads
// its parameter block from the machine's memory as DOS does (the environment segment, the
// command tail, the two FCBs), and the child gets
// - the environment block's strings, PATH back in the host's form for the host's programs;
// - as its descriptors 0, 1 and 2 whatever DOS handles 0, 1 and 2 of the running process stand
//   for in its job file table (the console, or a file they were redirected to), and the
//   table's other open entries from handle 5 up (the swapping exec frees those slots first);
//   AUX and PRN (handles 3 and 4) have no device here, so the child has no descriptors 3 and 4.
//   Nothing else: every other descriptor of the door stays behind;
// - the sysop's terminal in the foreground while it runs, given back afterwards; or a
//   terminal of its own (a pseudo-terminal the machine relays), with the child leading a new
//   session on it.
//
// What runs: the machine's COMMAND.COM (see IsMachineCommandProcessor) starts the sysop's own
// shell ($SHELL, else /bin/sh) with the PROMPT of the environment as its prompt, or with "/C"
// runs the rest of its command line through that shell; any other program runs when the
// host can run it (an executable: a binary or a script with its "#!" line). A file the host
// cannot run (a DOS program's image) fails with error 11 (invalid format).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pc::dos {

// The EXEC parameter block (4B00h, ES:BX), 14 bytes.
namespace execblock {
inline constexpr std::uint16_t kEnvironment = 0;  // segment, 0 = a copy of the parent's
inline constexpr std::uint16_t kCommandTail = 2;  // far pointer: count, text, CR
inline constexpr std::uint16_t kFcb1 = 6;         // far pointer
inline constexpr std::uint16_t kFcb2 = 10;        // far pointer
inline constexpr std::uint16_t kSize = 14;
}  // namespace execblock

// Termination types in AH of function 4Dh.
namespace termination {
inline constexpr std::uint8_t kNormal = 0;
inline constexpr std::uint8_t kCtrlC = 1;
inline constexpr std::uint8_t kCriticalError = 2;
inline constexpr std::uint8_t kResident = 3;
}  // namespace termination

// Runs `program` (a DOS name) with the parameter block at segment:offset and waits for it to
// end. A DOS error when it could not be run: 2 file not found, 3 path not found, 5 access
// denied, 8 not enough memory, 11 invalid format.
std::uint16_t Exec(std::string_view program, std::uint16_t blockSegment, std::uint16_t blockOffset);
// Function 4Dh: AH the termination type, AL the exit code of the last child.
std::uint16_t ReturnCode();

// What a child is given, as EXEC read it.
struct ChildRequest {
    std::string program;                   // the DOS name
    std::string hostPath;                  // the host file it stands for
    std::string tail;                      // the command tail's text (without count and CR)
    std::vector<std::string> environment;  // NAME=VALUE, as the environment block holds them
};

// For tests of what cannot happen with a host process: a child that runs inside this process
// (it may allocate memory in the arena and stay resident, with its own PSP as the owner). It
// returns the word function 4Dh will give. An empty function puts the host processes back.
using InProcessChild = std::function<std::uint16_t(const ChildRequest&)>;
void SetInProcessChild(InProcessChild child);

// The terminal a child is given.
struct ChildTerminal {
    int fd = -1;  // -1: none
    // A terminal of the child's own: the child leads a new session with it as its controlling
    // terminal. Otherwise the child is put in the foreground of `fd` when the program has it
    // in the foreground.
    bool ownSession = false;
};

// The machine's part while a child runs:
// - `release` gives the sysop's terminal to the child (its modes, its screen) and says which
//   it is; it runs first, before the child's descriptors are taken from DOS's console, so it
//   may set that console (SetConsole) to the terminal it gives; `reclaim` takes it back;
// - `wait` waits until `fd` becomes readable (the child has ended) while the devices keep
//   their time: the lines go on bringing bytes to the UARTs as the wire would.
struct ChildMachine {
    ChildTerminal (*release)() = nullptr;
    void (*reclaim)() = nullptr;
    void (*wait)(int fd) = nullptr;
};
void SetChildMachine(const ChildMachine& machine);

// The shell's prompt for the machine's COMMAND.COM: PROMPT's codes ($p, $g, $_, $l, $b, $q,
// $$, $e, $h, $n, $v, $t, $d) as the shell named by `shell` (its last path component) shows
// them: bash and zsh with their own prompt escapes, any other shell in POSIX sh's terms.
std::string TranslatePrompt(std::string_view prompt, std::string_view shell);
// PATH of a DOS environment in the host's form: each element that is a DOS name becomes its
// host directory, ":" between them.
std::string HostSearchPath(std::string_view dosPath);

// Function 4Ch from a place the program cannot go back from (the swapping exec's stub when the
// program's memory cannot be restored): the process ends at once with this exit code, the
// machine's far sides (the terminal) put back, and nothing of the program runs any more.
[[noreturn]] void TerminateProcess(std::uint8_t code);

}  // namespace pc::dos
