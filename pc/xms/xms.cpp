#include "pc/xms/xms.h"

#include <cstring>
#include <map>
#include <vector>

#include "pc/memory/memory.h"

namespace pc::xms {
namespace {

constexpr std::uint16_t kInstallationCheck = 0x4300;
constexpr std::uint16_t kGetEntry = 0x4310;
constexpr std::uint8_t kInstalled = 0x80;
// The driver's entry, a far call target in the DOS area below the first MCB.
constexpr cpu::FarPtr kEntry{0x00C4, 0x0000};
constexpr std::uint32_t kConventionalBytes = 0xA0000;

bool g_installed = false;
std::uint32_t g_totalKb = 0;
std::uint32_t g_usedKb = 0;
std::uint16_t g_nextHandle = 1;
std::map<std::uint16_t, std::vector<std::uint8_t>> g_blocks;

// A called address that is not the driver's entry does nothing that a caller could use.
bool AtEntry(cpu::FarPtr entry, std::uint8_t& bl) {
    if (g_installed && entry == kEntry) return true;
    bl = error::kUnknownFunction;
    return false;
}

// The bytes a move's side names, `length` of them, or null when they lie outside it.
std::uint8_t* Side(std::uint16_t handle, std::uint32_t offset, std::uint32_t length) {
    if (handle == 0) {
        const std::uint32_t linear = memory::Linear(static_cast<std::uint16_t>(offset >> 16),
                                                    static_cast<std::uint16_t>(offset & 0xFFFF));
        if (linear + std::uint64_t{length} > kConventionalBytes) return nullptr;
        return memory::Bytes() + linear;
    }
    auto block = g_blocks.find(handle);
    if (block == g_blocks.end() || offset + std::uint64_t{length} > block->second.size())
        return nullptr;
    return block->second.data() + offset;
}

std::uint32_t Dword(std::uint16_t segment, std::uint16_t offset) {
    return memory::PeekWord(segment, offset) |
           (std::uint32_t{memory::PeekWord(segment, static_cast<std::uint16_t>(offset + 2))} << 16);
}

void PokeDword(std::uint16_t segment, std::uint16_t offset, std::uint32_t value) {
    memory::PokeWord(segment, offset, static_cast<std::uint16_t>(value & 0xFFFF));
    memory::PokeWord(segment, static_cast<std::uint16_t>(offset + 2),
                     static_cast<std::uint16_t>(value >> 16));
}

}  // namespace

void Reset(std::uint32_t kilobytes) {
    g_installed = kilobytes > 0;
    g_totalKb = kilobytes;
    g_usedKb = 0;
    g_nextHandle = 1;
    g_blocks.clear();
}

bool Installed() {
    return g_installed;
}

bool Multiplex(std::uint16_t ax, std::uint8_t& al, cpu::FarPtr& entry) {
    if (ax != kInstallationCheck && ax != kGetEntry) return false;
    if (!g_installed) {
        al = static_cast<std::uint8_t>(ax & 0xFF);  // nobody answers: AL as it was
        return true;
    }
    al = kInstalled;
    if (ax == kGetEntry) entry = kEntry;
    return true;
}

bool AllocateBlock(cpu::FarPtr entry, std::uint16_t kilobytes, std::uint16_t& handle,
                   std::uint8_t& bl) {
    if (!AtEntry(entry, bl)) return false;
    if (g_usedKb + kilobytes > g_totalKb) {
        bl = error::kOutOfMemory;
        return false;
    }
    if (g_blocks.size() >= 0xFF) {
        bl = error::kOutOfHandles;
        return false;
    }
    while (g_nextHandle == 0 || g_blocks.count(g_nextHandle)) ++g_nextHandle;
    handle = g_nextHandle++;
    g_blocks[handle].assign(std::size_t{kilobytes} * 1024, 0);
    g_usedKb += kilobytes;
    return true;
}

bool FreeBlock(cpu::FarPtr entry, std::uint16_t handle, std::uint8_t& bl) {
    if (!AtEntry(entry, bl)) return false;
    auto block = g_blocks.find(handle);
    if (block == g_blocks.end()) {
        bl = error::kBadHandle;
        return false;
    }
    g_usedKb -= static_cast<std::uint32_t>(block->second.size() / 1024);
    g_blocks.erase(block);
    return true;
}

bool MoveBlock(cpu::FarPtr entry, std::uint16_t ds, std::uint16_t si, std::uint8_t& bl) {
    if (!AtEntry(entry, bl)) return false;
    const MoveStructure m = ReadMove(ds, si);
    if (m.length % 2 != 0) {
        bl = error::kBadLength;
        return false;
    }
    if (m.sourceHandle != 0 && !g_blocks.count(m.sourceHandle)) {
        bl = error::kBadSourceHandle;
        return false;
    }
    if (m.destinationHandle != 0 && !g_blocks.count(m.destinationHandle)) {
        bl = error::kBadDestinationHandle;
        return false;
    }
    const std::uint8_t* from = Side(m.sourceHandle, m.sourceOffset, m.length);
    if (!from) {
        bl = error::kBadSourceOffset;
        return false;
    }
    std::uint8_t* to = Side(m.destinationHandle, m.destinationOffset, m.length);
    if (!to) {
        bl = error::kBadDestinationOffset;
        return false;
    }
    std::memmove(to, from, m.length);
    return true;
}

MoveStructure ReadMove(std::uint16_t segment, std::uint16_t offset) {
    auto at = [&](int n) { return static_cast<std::uint16_t>(offset + n); };
    return {Dword(segment, offset), memory::PeekWord(segment, at(4)), Dword(segment, at(6)),
            memory::PeekWord(segment, at(10)), Dword(segment, at(12))};
}

void WriteMove(std::uint16_t segment, std::uint16_t offset, const MoveStructure& m) {
    auto at = [&](int n) { return static_cast<std::uint16_t>(offset + n); };
    PokeDword(segment, offset, m.length);
    memory::PokeWord(segment, at(4), m.sourceHandle);
    PokeDword(segment, at(6), m.sourceOffset);
    memory::PokeWord(segment, at(10), m.destinationHandle);
    PokeDword(segment, at(12), m.destinationOffset);
}

int OpenHandles() {
    return static_cast<int>(g_blocks.size());
}

}  // namespace pc::xms
