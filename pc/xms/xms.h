// Extended memory through an XMS 2.0 driver: found with interrupt 2Fh (AX = 4300h answers
// 80h in AL, AX = 4310h gives the driver's entry point in ES:BX) and called there with the
// function in AH. Present only when the machine's setting gives it a size.
#pragma once

#include <cstdint>

#include "pc/cpu/cpu.h"

namespace pc::xms {

// Error codes in BL after a failed call (AX = 0), as XMS 2.0 numbers them.
namespace error {
inline constexpr std::uint8_t kUnknownFunction = 0x80;  // no such function at this address
inline constexpr std::uint8_t kOutOfMemory = 0xA0;
inline constexpr std::uint8_t kOutOfHandles = 0xA1;
inline constexpr std::uint8_t kBadHandle = 0xA2;
inline constexpr std::uint8_t kBadSourceHandle = 0xA3;
inline constexpr std::uint8_t kBadSourceOffset = 0xA4;
inline constexpr std::uint8_t kBadDestinationHandle = 0xA5;
inline constexpr std::uint8_t kBadDestinationOffset = 0xA6;
inline constexpr std::uint8_t kBadLength = 0xA7;
}  // namespace error

// The extended memory move structure (function 0Bh, DS:SI), 16 bytes. A handle of 0 means
// conventional memory, its offset then a real-mode segment:offset (offset in the low word).
struct MoveStructure {
    std::uint32_t length = 0;  // even
    std::uint16_t sourceHandle = 0;
    std::uint32_t sourceOffset = 0;
    std::uint16_t destinationHandle = 0;
    std::uint32_t destinationOffset = 0;
};

// Power on: `kilobytes` of extended memory (0: no driver).
void Reset(std::uint32_t kilobytes);
bool Installed();

// Interrupt 2Fh for AX = 4300h and 4310h: AL (80h = installed) and, for 4310h, the entry.
// False for any other AX (the caller answers it).
bool Multiplex(std::uint16_t ax, std::uint8_t& al, cpu::FarPtr& entry);

// The driver's functions at its entry point: true (AX = 1) or false with the error in BL.
// 09h: allocate an extended memory block of `kilobytes`.
bool AllocateBlock(cpu::FarPtr entry, std::uint16_t kilobytes, std::uint16_t& handle,
                   std::uint8_t& bl);
// 0Ah: free it.
bool FreeBlock(cpu::FarPtr entry, std::uint16_t handle, std::uint8_t& bl);
// 0Bh: move with the structure at DS:SI in the machine's memory.
bool MoveBlock(cpu::FarPtr entry, std::uint16_t ds, std::uint16_t si, std::uint8_t& bl);

// The structure as it lies in memory, and written there.
MoveStructure ReadMove(std::uint16_t segment, std::uint16_t offset);
void WriteMove(std::uint16_t segment, std::uint16_t offset, const MoveStructure& move);

// For tests: the blocks allocated now.
int OpenHandles();

}  // namespace pc::xms
