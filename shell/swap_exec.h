// Running a child with the door swapped out: everything of the door's memory above a
// resident stub of 1,408 bytes at the bottom of its PSP segment is copied to expanded memory,
// extended memory or a swap file and given back to DOS while the child runs, then taken back
// at the same addresses and copied in again.
//
// The stub's 8086 code cannot run on this host. Its bytes are laid out in the PSP as a DOS
// stub's would be (the common code at 031Ah with its bare IRET at 0405h and its entry at
// 0406h, the swap-in code at 04D0h), and its work is done by routines of this unit that use
// nothing but what the stub holds in the PSP's first 1,408 bytes (the swap control block,
// the current block descriptor, the XMS move structure, the saved handles and vectors) and
// the DOS, EMS and XMS calls, exactly as the stub does; the door's own memory is not touched
// between the copy out and the copy back.
#pragma once

#include <cstdint>
#include <string>

#include "pc/runtime/lenstring.h"
#include "shell/lookup.h"

namespace shell {

using pc::Text;

// Destinations SwapExec may use, and the method a swap took.
namespace swapto {
inline constexpr std::uint8_t kEms = 1;
inline constexpr std::uint8_t kXms = 2;
inline constexpr std::uint8_t kFile = 4;
inline constexpr std::uint8_t kAll = kEms | kXms | kFile;
}  // namespace swapto

// Result codes other than a child's own (00nnh, or 01nnh-03nnh after a child ran).
namespace swapresult {
inline constexpr std::uint16_t kNoDestination = 0x0101;
inline constexpr std::uint16_t kStubOverlap = 0x0102;
inline constexpr std::uint16_t kNotFound = 0x0200;
inline constexpr std::uint16_t kNoCommandProcessor = 0x0207;
inline constexpr std::uint16_t kExecFailed = 0x0300;  // + the DOS error
inline constexpr std::uint16_t kNoEnvironmentHeap = 0x0400;
inline constexpr std::uint16_t kNotPrepared = 0x0500;
inline constexpr std::uint16_t kBlockLost = 0x0501;
inline constexpr std::uint16_t kSwapWriteError = 0x0502;
inline constexpr std::uint16_t kRedirection = 0x0600;  // + the DOS error while redirecting
}  // namespace swapresult

// The resident stub in the door's PSP segment, as it stands while the child runs.
namespace stub {
inline constexpr std::uint16_t kParagraphs = 88;     // 1,408 bytes
inline constexpr std::uint16_t kSavedFrom = 0x005C;  // PSP bytes 005Ch..057Fh are kept aside
inline constexpr std::uint16_t kSavedBytes = 0x0580 - 0x005C;  // 1,316
inline constexpr std::uint16_t kDoorStack = 0x005C;
inline constexpr std::uint16_t kFcb1 = 0x0060;
inline constexpr std::uint16_t kFcb2 = 0x0070;
inline constexpr std::uint16_t kOwnTail = 0x0080;
inline constexpr std::uint16_t kExecBlock = 0x0082;
inline constexpr std::uint16_t kStubStack = 0x0090;
inline constexpr std::uint16_t kDivideVector = 0x0092;
inline constexpr std::uint16_t kJobFileTable = 0x0096;
inline constexpr std::uint16_t kHandleFields = 0x00AA;
inline constexpr std::uint16_t kSlots5To10 = 0x00B0;
inline constexpr std::uint16_t kStandardDuplicates = 0x00B6;
inline constexpr std::uint16_t kProgramName = 0x00BC;
inline constexpr std::uint16_t kCommandTail = 0x010E;
inline constexpr std::uint16_t kStackTop = 0x028E;
inline constexpr std::uint16_t kControlBlock = 0x028F;
inline constexpr std::uint16_t kDescriptor = 0x02F3;
inline constexpr std::uint16_t kXmsMove = 0x0303;
inline constexpr std::uint16_t kExecAx = 0x0313;
inline constexpr std::uint16_t kExecFlags = 0x0315;
inline constexpr std::uint16_t kReclaimAddress = 0x0317;
inline constexpr std::uint16_t kCommonCode = 0x031A;
inline constexpr std::uint16_t kCommonCodeBytes = 438;
inline constexpr std::uint16_t kBareIret = 0x0405;
inline constexpr std::uint16_t kEntry = 0x0406;
inline constexpr std::uint16_t kSwapInCode = 0x04D0;
inline constexpr std::uint16_t kSwapInCodeBytes = 168;
inline constexpr std::uint16_t kEnvironment = 0x0580;
}  // namespace stub

// The swap control block (100 bytes), field offsets.
namespace control {
inline constexpr std::uint16_t kXmsEntry = 0;
inline constexpr std::uint16_t kFirstBlock = 4;
inline constexpr std::uint16_t kOwnMcb = 6;
inline constexpr std::uint16_t kEnvironmentMcb = 8;
inline constexpr std::uint16_t kKeptBlock = 10;
inline constexpr std::uint16_t kPageFrame = 12;
inline constexpr std::uint16_t kHandle = 14;
inline constexpr std::uint16_t kFurtherBlocks = 16;
inline constexpr std::uint16_t kMethod = 18;
inline constexpr std::uint16_t kSwapFileName = 19;  // 81 bytes, zero-terminated
inline constexpr std::uint16_t kSize = 100;
}  // namespace control

// A block descriptor (16 bytes), field offsets.
namespace descriptor {
inline constexpr std::uint16_t kMcb = 0;
inline constexpr std::uint16_t kSize = 2;
inline constexpr std::uint16_t kDataOffset = 4;
inline constexpr std::uint16_t kSaved = 6;
inline constexpr std::uint16_t kFollowing = 8;
inline constexpr std::uint16_t kBytes = 16;
}  // namespace descriptor

// Runs `program` (empty: the command processor) with `parameters`. The result is the child's
// as function 4Dh gives it, or one of the codes above.
std::uint16_t SwapExec(const Text& program, const Text& parameters, std::uint8_t destinations,
                       bool networkCheck, bool newEnvironment);

// The exec unit's start-up: the interrupt vectors as the program found them, which the
// child gets in place of the runtime's own hooks.
void InitialiseSwapExec();

// SwapExec's two halves, for tests of what cannot happen between them otherwise.
namespace detail {
// Fills the swap control block and prepares the swap area: 1, 2 or 4 for the method, -1 no
// destination, -2 the stub would overlap the exec unit's code. `inherit`: the door's
// environment block stays in memory for the child. `swapName` is the directory for a unique
// name, or the full name before DOS 3.
std::int8_t PrepareSwap(std::uint8_t destinations, bool networkCheck, bool inherit,
                        const std::string& swapName, bool uniqueName);
// Swaps out, runs the child through the stub and swaps back in.
std::uint16_t Spawn(const Text& program, const Text& parameters, const Redirections& redirect,
                    const std::uint8_t* environment, std::uint16_t environmentBytes);
}  // namespace detail

// For tests and benchmarks: the method (1 EMS, 2 XMS, 4 file, 0 none) of the last swap, and
// the swap file's full name when it was a file.
std::int8_t LastSwapMethod();
Text LastSwapFileName();

}  // namespace shell
