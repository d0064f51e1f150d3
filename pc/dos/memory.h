// DOS memory: conventional memory from the first memory control block up to A000h, as a
// chain of MCBs (one paragraph each: 'M' or 'Z', the owner's PSP, the size in paragraphs),
// and the running program's PSP and blocks in it.
#pragma once

#include <cstdint>

namespace pc::dos {

// Interrupt 21h, functions 48h (allocate), 49h (free), 4Ah (resize). Sizes and segments are
// in paragraphs (16 bytes); a block's segment is the paragraph after its MCB. Errors: 7 (MCB
// chain destroyed), 8 (not enough memory; `largest` then holds the largest free block),
// 9 (not a block's segment).
std::uint16_t AllocateMemory(std::uint16_t paragraphs, std::uint16_t& segment,
                             std::uint16_t& largest);
std::uint16_t FreeMemory(std::uint16_t segment);
std::uint16_t ResizeMemory(std::uint16_t segment, std::uint16_t paragraphs,
                           std::uint16_t& largest);

inline constexpr std::uint16_t kFirstMcb = 0x0100;  // below: vectors, BIOS data, DOS
inline constexpr std::uint16_t kConventionalTop = 0xA000;

// The running program's PSP segment (its main block starts there) and the size of that
// block in paragraphs.
std::uint16_t ProgramPsp();
std::uint16_t ProgramParagraphs();
// The first MCB of the chain.
std::uint16_t FirstMcb();

// Power on: an empty chain, then the program loaded as DOS loads an .EXE: its environment
// block, then its PSP and main block of `programBytes` (the heap lives at its end, sized by
// the machine's setting), the rest of memory free.
void ResetMemory(std::uint32_t programBytes, std::uint32_t heapBytes);

}  // namespace pc::dos
