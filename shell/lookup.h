// Finding what a child needs before it can run: a file name taken apart and made
// canonical with DOS's help (CheckPath), a program along the current directory and PATH
// (FindProgram), the command processor from COMSPEC, the swap file's directory and the
// redirections at the end of a parameter line.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "pc/runtime/lenstring.h"

namespace shell {

using pc::LenString;
using pc::Text;

// CheckPath's flags (a result of 0 or more) and errors (below 0).
namespace checkpath {
inline constexpr std::int16_t kWildcards = 0x0001;
inline constexpr std::int16_t kExtension = 0x0002;
inline constexpr std::int16_t kName = 0x0004;
inline constexpr std::int16_t kDirectory = 0x0008;
inline constexpr std::int16_t kDrive = 0x0010;
inline constexpr std::int16_t kExists = 0x0020;
inline constexpr std::int16_t kReadOnlyAttribute = 0x0100;
inline constexpr std::int16_t kDirectoryAttribute = 0x1000;
inline constexpr std::int16_t kAttributeMask = 0x7F00;
inline constexpr std::int16_t kInvalidDrive = -1;
inline constexpr std::int16_t kNoDirectory = -2;
inline constexpr std::int16_t kInvalidName = -3;
inline constexpr std::int16_t kDriveOutOfRange = -4;
inline constexpr std::int16_t kDirectoryTooLong = -5;
inline constexpr std::int16_t kCriticalError = -6;
}  // namespace checkpath

struct PathParts {
    LenString<2> Drive;  // "C:", or empty on the host's own tree
    Text Directory;      // canonical, from the root, with a trailing backslash
    LenString<8> Name;
    LenString<4> Extension;  // "." and up to three characters
};

// Takes `name` apart and replaces it by its full canonical name (emptied on an error).
// `keepName`: a name that turns out to be a directory stays a name. Never leaves a current
// directory changed, and never lets a critical DOS error through (-6 instead).
std::int16_t CheckPath(Text& name, bool keepName, PathParts& parts);

// FindProgram's kinds.
namespace kind {
inline constexpr std::int16_t kNotFound = 0;
inline constexpr std::int16_t kProgram = 1;
inline constexpr std::int16_t kBatch = 2;
inline constexpr std::int16_t kCommandProcessor = 3;
inline constexpr std::int16_t kNoCommandProcessor = -7;
}  // namespace kind

// Finds a program: with an extension as given, without one as ".COM", ".EXE", ".BAT" in that
// order, in the current directory and then along PATH (unless a drive or directory was
// given). On success `name` is the full name found.
std::int16_t FindProgram(Text& name);

// The command processor (exec unit globals, empty at start).
extern Text CommandProcessorName;
extern LenString<128> CommandProcessorArgs;
// Fills them from COMSPEC once (falling back to COMMAND.COM along PATH); a later call does
// nothing while the name is known.
void ResolveCommandProcessor();

// The directory for the swap file: TMP, TEMP, ".\", "\" in that order, the first that is a
// directory and not read-only, in canonical form with a trailing backslash.
bool FindSwapDir(Text& directory);

// The redirection names for standard input, output and error, each in a heap block of its
// own (a LenString; ">" first when appending); null when not redirected.
using Redirections = std::array<std::uint8_t*, 3>;
// Parses "<", ">", ">>", ">&" and ">&>" redirections from `start` (the first "<" or ">") of
// the line, then cuts the line there. False on a syntax error, a second name for one handle,
// or a full heap.
bool ParseRedirection(Text& line, std::size_t start, Redirections& names);
void ReleaseRedirections(Redirections& names);
Text RedirectionName(const std::uint8_t* block);

// The 13 delimiters of ";,=+/"[]|<> " and a tab.
bool IsDelimiter(char c);

}  // namespace shell
