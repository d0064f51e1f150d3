// What the program's language runtime gives it: the exit chain, program end with an exit
// code, runtime errors with a code and a location, the pending I/O result, the command line.
//
// A program end is the C++ exception ProgramEnd, which unwinds to the program's entry; the
// entry then runs the exit chain. An exit procedure that itself ends the program hands over to
// the next exit procedure in the chain.
#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace pc::runtime {

// Two 16-bit numbers that identify the failing operation: here a number derived from the
// source file's name and the line of the failing call.
struct ErrorLocation {
    std::uint16_t segment = 0;
    std::uint16_t offset = 0;
    friend bool operator==(const ErrorLocation&, const ErrorLocation&) = default;
};

ErrorLocation LocationOf(const std::source_location& where);

using ExitProcedure = void (*)();

struct ProgramState {
    ExitProcedure exitProc = nullptr;        // the head of the exit chain
    int exitCode = 0;                        // what the process returns
    std::optional<ErrorLocation> errorAddr;  // set while a runtime error is pending
    std::uint16_t inOutRes = 0;              // pending I/O error, 0 = none
    std::uint8_t fileMode = 2;               // DOS open-mode byte for typed files
};

namespace detail {
extern ProgramState g_program;
}  // namespace detail

[[gnu::always_inline]] inline ProgramState& Program() {
    return detail::g_program;
}

// Thrown to end the program; caught only by the program's entry and the exit-chain runner.
struct ProgramEnd {};

// Ends the program with this exit code and no runtime error, also one that was pending.
[[noreturn]] void Halt(int code);
[[noreturn]] void RunError(std::uint8_t code,
                           std::source_location where = std::source_location::current());

// The I/O result of the last operation, cleared by reading it.
std::uint16_t IoResult();
// The runtime error of a pending I/O error, which it clears.
[[noreturn]] void RaiseIoError(std::source_location where);
// What an I/O operation that is checked for errors does afterwards: a pending I/O error
// becomes a runtime error here. Inline, since it follows every character the program reads
// or shows.
[[gnu::always_inline]] inline void IoCheck(
    std::source_location where = std::source_location::current()) {
    if (detail::g_program.inOutRes != 0) [[unlikely]]
        RaiseIoError(where);
}
void SetInOutRes(std::uint16_t code);

// Runs the exit chain as the program's end does: each procedure is taken off the chain before
// it runs, and a procedure that ends the program passes on to whatever it left in the chain.
void RunExitChain();

// The command line, as the program was started: ParamStr(0) is the program itself.
void SetCommandLine(int argc, const char* const* argv);
int ParamCount();
std::string ParamStr(int i);

// "Runtime error N at SSSS:OOOO." as the runtime prints an error nobody cleared.
std::string UnclearedErrorText();

}  // namespace pc::runtime
