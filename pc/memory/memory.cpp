#include "pc/memory/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <new>

namespace pc::memory {
namespace {

// The address space is an anonymous mapping, so that only the pages the program touches (the
// vector table, the BIOS data area, the text screen, its memory blocks) become resident.
std::uint8_t* Map() {
    void* p = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<std::uint8_t*>(p);
}

std::uint8_t* const g_bytes = Map();

}  // namespace

std::uint8_t* Bytes() {
    return g_bytes;
}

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

// Whole pages are handed back, which makes them read as zero again without touching them:
// a cleared 640 KiB of conventional memory then costs no resident memory until it is used.
void Zero(std::uint32_t linear, std::uint32_t size) {
    if (linear >= kSize) return;
    if (size > kSize - linear) size = static_cast<std::uint32_t>(kSize - linear);
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(g_bytes) + linear;
    const std::uintptr_t end = start + size;
    const std::uintptr_t first = (start + page - 1) & ~(page - 1);
    const std::uintptr_t last = end & ~(page - 1);
    if (last <= first ||
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED) != 0) {
        std::memset(g_bytes + linear, 0, size);
        return;
    }
    std::memset(g_bytes + linear, 0, first - start);
    std::memset(reinterpret_cast<void*>(last), 0, end - last);
}

void Clear() {
    Zero(0, static_cast<std::uint32_t>(kSize));
}

}  // namespace pc::memory
