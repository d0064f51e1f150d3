// The machine's real-mode address space: 1 MiB plus the 64 KiB above it that segment
// arithmetic reaches. The BIOS data area, the text screen's video memory and (later) DOS
// memory blocks live in it at their PC addresses.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pc::memory {

inline constexpr std::size_t kSize = 0x110000;

std::uint8_t* Bytes();  // the whole address space

inline constexpr std::uint32_t Linear(std::uint16_t segment, std::uint16_t offset) {
    return (static_cast<std::uint32_t>(segment) << 4) + offset;
}

// Where a byte of the address space lies in it: the linear address of a pointer into
// Bytes(), such as a heap block's (segment = linear >> 4, offset = linear & 15).
inline std::uint32_t LinearOf(const void* p) {
    return static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(p) - Bytes());
}

std::uint8_t PeekByte(std::uint16_t segment, std::uint16_t offset);
std::uint16_t PeekWord(std::uint16_t segment, std::uint16_t offset);
void PokeByte(std::uint16_t segment, std::uint16_t offset, std::uint8_t value);
void PokeWord(std::uint16_t segment, std::uint16_t offset, std::uint16_t value);

// Zeroes `size` bytes from the linear address `linear`.
void Zero(std::uint32_t linear, std::uint32_t size);
// Zeroes the address space (power on).
void Clear();

}  // namespace pc::memory
