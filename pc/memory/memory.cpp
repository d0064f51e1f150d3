#include "pc/memory/memory.h"

#include <cstring>
#include <memory>

namespace pc::memory {
namespace {
std::unique_ptr<std::uint8_t[]> g_bytes(new std::uint8_t[kSize]());
}

std::uint8_t* Bytes() { return g_bytes.get(); }

std::uint8_t PeekByte(std::uint16_t segment, std::uint16_t offset) {
    return g_bytes[Linear(segment, offset)];
}

std::uint16_t PeekWord(std::uint16_t segment, std::uint16_t offset) {
    std::uint32_t a = Linear(segment, offset);
    return static_cast<std::uint16_t>(g_bytes[a] | (g_bytes[a + 1] << 8));
}

void PokeByte(std::uint16_t segment, std::uint16_t offset, std::uint8_t value) {
    g_bytes[Linear(segment, offset)] = value;
}

void PokeWord(std::uint16_t segment, std::uint16_t offset, std::uint16_t value) {
    std::uint32_t a = Linear(segment, offset);
    g_bytes[a] = static_cast<std::uint8_t>(value);
    g_bytes[a + 1] = static_cast<std::uint8_t>(value >> 8);
}

void Clear() { std::memset(g_bytes.get(), 0, kSize); }

}  // namespace pc::memory
