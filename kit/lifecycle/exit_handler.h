// The kit's exit handler, run once at every end of the program, and its runtime-error report.
#pragma once

#include <cstdint>
#include <string_view>

namespace kit {

void ExitHandler();
// The one-line description of a runtime error, through the output core.
void ReportRuntimeError(std::uint8_t code);
// Local screen only: the text and a bell, then "Error code: " and the code; then the end of
// the program with that exit code.
[[noreturn]] void FatalStartError(std::string_view text, std::uint8_t code);

std::string_view ErrorCategory(std::uint8_t code);
std::string_view ErrorMessage(std::uint8_t code);

}  // namespace kit
