// DOS memory: conventional memory from the first memory control block up to A000h, as a
// chain of MCBs (one paragraph each: 'M' or 'Z', the owner's PSP, the size in paragraphs),
// and the running program's PSP and blocks in it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pc::dos {

// Interrupt 21h, functions 48h (allocate), 49h (free), 4Ah (resize). Sizes and segments are
// in paragraphs (16 bytes); a block's segment is the paragraph after its MCB. Errors: 7 (MCB
// chain destroyed), 8 (not enough memory; `largest` then holds the largest free block),
// 9 (not a block's segment).
std::uint16_t AllocateMemory(std::uint16_t paragraphs, std::uint16_t& segment,
                             std::uint16_t& largest);
std::uint16_t FreeMemory(std::uint16_t segment);
std::uint16_t ResizeMemory(std::uint16_t segment, std::uint16_t paragraphs, std::uint16_t& largest);

inline constexpr std::uint16_t kFirstMcb = 0x0100;  // below: vectors, BIOS data, DOS
inline constexpr std::uint16_t kConventionalTop = 0xA000;

// The running program's PSP segment (its main block starts there) and the size of that
// block in paragraphs.
std::uint16_t ProgramPsp();
std::uint16_t ProgramParagraphs();
// The first MCB of the chain.
std::uint16_t FirstMcb();

// Function 52h: the list of lists in ES:BX; the word before it holds the first MCB's segment.
void ListOfLists(std::uint16_t& segment, std::uint16_t& offset);

// Functions 50h and 62h: the PSP of the running process, which owns the blocks it allocates.
// The program's PSP at power on; a process run by EXEC has its own while it runs.
void SetCurrentPsp(std::uint16_t psp);
std::uint16_t CurrentPsp();

// Fields of a PSP.
namespace psp {
inline constexpr std::uint16_t kMemoryTop = 0x02;      // segment past the program's memory
inline constexpr std::uint16_t kJobFileTable = 0x18;   // 20 bytes, FFh = a free slot
inline constexpr std::uint16_t kEnvironment = 0x2C;    // the environment block's segment
inline constexpr std::uint16_t kHandleCount = 0x32;    // size of the handle table
inline constexpr std::uint16_t kHandlePointer = 0x34;  // far pointer to the handle table
inline constexpr std::uint16_t kCommandTail = 0x80;    // count byte, text, CR
inline constexpr std::uint16_t kJobFileTableSize = 20;
}  // namespace psp

// Power on: an empty chain, then the program loaded as DOS loads an .EXE: its environment
// block (the strings given, each ended by a zero byte, a final zero byte, then the count 1
// and the program's name, at least 256 bytes), then its PSP and main block of
// `programBytes` (the heap lives at its end, sized by the machine's setting), the rest of
// memory free. The PSP's job file table has handles 0 to 4 open (the standard devices).
void ResetMemory(std::uint32_t programBytes, std::uint32_t heapBytes,
                 const std::vector<std::string>& environment = {},
                 const std::string& programName = "");

}  // namespace pc::dos
