#include "pc/dos/memory.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "pc/memory/memory.h"
#include "pc/runtime/heap.h"

namespace pc::dos {
namespace {

// A memory control block: one paragraph before its block.
constexpr std::uint16_t kType = 0;   // 'M', or 'Z' for the last block
constexpr std::uint16_t kOwner = 1;  // PSP segment of the owner, 0 = free
constexpr std::uint16_t kSize = 3;   // paragraphs, not counting the MCB
constexpr std::uint16_t kName = 8;   // the owner's name, DOS 4 and later
constexpr std::uint8_t kMiddle = 'M';
constexpr std::uint8_t kLast = 'Z';
constexpr char kOwnerName[8] = "VORNWHO";

constexpr std::uint16_t kChainDestroyed = 7;
constexpr std::uint16_t kNotEnoughMemory = 8;
constexpr std::uint16_t kBadBlock = 9;

// The environment block the loader gives the program.
constexpr std::uint16_t kEnvironmentParagraphs = 16;
constexpr std::uint32_t kPspBytes = 0x100;

std::uint16_t g_psp = 0;
std::uint16_t g_currentPsp = 0;

// DOS's list of lists, in its own data below the first MCB.
constexpr std::uint16_t kDosDataSegment = 0x0080;
constexpr std::uint16_t kListOfLists = 0x0026;
constexpr std::uint32_t kMaxEnvironmentBytes = 32 * 1024;

struct Mcb {
    std::uint16_t segment = 0;  // of the MCB itself
    std::uint8_t type = 0;
    std::uint16_t owner = 0;
    std::uint16_t size = 0;
    bool Free() const { return owner == 0; }
    std::uint32_t Next() const { return std::uint32_t{segment} + 1 + size; }
};

Mcb ReadMcb(std::uint16_t segment) {
    return {segment, memory::PeekByte(segment, kType), memory::PeekWord(segment, kOwner),
            memory::PeekWord(segment, kSize)};
}

// A header of the chain, as DOS checks it on every walk: the right signature, and a block that
// ends inside conventional memory with room for the next MCB unless it is the last.
bool Valid(const Mcb& m) {
    if (m.type == kMiddle) return m.Next() < kConventionalTop;
    return m.type == kLast && m.Next() <= kConventionalTop;
}

void WriteMcb(const Mcb& m) {
    memory::PokeByte(m.segment, kType, m.type);
    memory::PokeWord(m.segment, kOwner, m.owner);
    memory::PokeWord(m.segment, kSize, m.size);
}

void WriteName(std::uint16_t segment, const char (&name)[8]) {
    std::memcpy(memory::Bytes() + memory::Linear(segment, kName), name, sizeof name);
}

// Joins every free block that follows a free block into it, as DOS does while it walks the
// chain. False when a header on the way is not a valid MCB.
bool MergeFollowing(Mcb& m) {
    while (m.Free() && m.type == kMiddle) {
        Mcb next = ReadMcb(static_cast<std::uint16_t>(m.Next()));
        if (!Valid(next)) return false;
        if (!next.Free()) break;
        m.size = static_cast<std::uint16_t>(m.size + 1 + next.size);
        m.type = next.type;
        WriteMcb(m);
    }
    return true;
}

// Cuts block m down to `paragraphs`; the rest becomes a free block of its own after it.
void Split(Mcb& m, std::uint16_t paragraphs) {
    if (paragraphs >= m.size) return;
    Mcb rest{static_cast<std::uint16_t>(m.segment + 1 + paragraphs), m.type, 0,
             static_cast<std::uint16_t>(m.size - paragraphs - 1)};
    WriteMcb(rest);
    std::memset(memory::Bytes() + memory::Linear(rest.segment, 5), 0, 11);
    m.type = kMiddle;
    m.size = paragraphs;
    WriteMcb(m);
    MergeFollowing(rest);
}

// Finds the MCB of the block at `segment` by walking the chain; `prev` gets the MCB before it
// (segment 0 for the first). 0, 7 or 9.
std::uint16_t Find(std::uint16_t segment, Mcb& found, Mcb& prev) {
    prev = Mcb{};
    std::uint16_t at = kFirstMcb;
    for (;;) {
        Mcb m = ReadMcb(at);
        if (!Valid(m)) return kChainDestroyed;
        if (m.segment + 1 == segment) {
            found = m;
            return 0;
        }
        if (m.type == kLast || m.segment + 1 > segment) return kBadBlock;
        prev = m;
        at = static_cast<std::uint16_t>(m.Next());
    }
}

[[noreturn]] void BadLayout(const std::string& why) {
    throw std::invalid_argument("DOS memory: " + why);
}

}  // namespace

std::uint16_t AllocateMemory(std::uint16_t paragraphs, std::uint16_t& segment,
                             std::uint16_t& largest) {
    std::uint16_t best = 0;
    std::uint16_t at = kFirstMcb;
    for (;;) {
        Mcb m = ReadMcb(at);
        if (!Valid(m) || !MergeFollowing(m)) return kChainDestroyed;
        if (m.Free()) {
            if (m.size >= paragraphs) {  // first fit, DOS's default strategy
                Split(m, paragraphs);
                m.owner = g_currentPsp;
                WriteMcb(m);
                WriteName(m.segment, kOwnerName);
                segment = static_cast<std::uint16_t>(m.segment + 1);
                return 0;
            }
            if (m.size > best) best = m.size;
        }
        if (m.type == kLast) break;
        at = static_cast<std::uint16_t>(m.Next());
    }
    largest = best;
    return kNotEnoughMemory;
}

std::uint16_t FreeMemory(std::uint16_t segment) {
    Mcb m;
    Mcb prev;
    if (std::uint16_t e = Find(segment, m, prev)) return e;
    m.owner = 0;
    WriteMcb(m);
    if (!MergeFollowing(m)) return kChainDestroyed;
    if (prev.segment != 0 && prev.Free() && !MergeFollowing(prev)) return kChainDestroyed;
    return 0;
}

std::uint16_t ResizeMemory(std::uint16_t segment, std::uint16_t paragraphs,
                           std::uint16_t& largest) {
    Mcb m;
    Mcb prev;
    if (std::uint16_t e = Find(segment, m, prev)) return e;
    if (paragraphs > m.size && m.type == kMiddle) {
        Mcb next = ReadMcb(static_cast<std::uint16_t>(m.Next()));
        if (!Valid(next) || !MergeFollowing(next)) return kChainDestroyed;
        if (next.Free()) {
            std::uint32_t room = std::uint32_t{m.size} + 1 + next.size;
            if (room < paragraphs) {
                largest = static_cast<std::uint16_t>(room);
                return kNotEnoughMemory;
            }
            m.size = static_cast<std::uint16_t>(room);
            m.type = next.type;
            WriteMcb(m);
        }
    }
    if (paragraphs > m.size) {
        largest = m.size;
        return kNotEnoughMemory;
    }
    Split(m, paragraphs);
    return 0;
}

std::uint16_t ProgramPsp() {
    return g_psp;
}

std::uint16_t ProgramParagraphs() {
    return g_psp == 0 ? 0 : memory::PeekWord(static_cast<std::uint16_t>(g_psp - 1), kSize);
}

std::uint16_t FirstMcb() {
    return kFirstMcb;
}

void ListOfLists(std::uint16_t& segment, std::uint16_t& offset) {
    segment = kDosDataSegment;
    offset = kListOfLists;
}

void SetCurrentPsp(std::uint16_t psp) {
    g_currentPsp = psp;
}

std::uint16_t CurrentPsp() {
    return g_currentPsp;
}

void ResetMemory(std::uint32_t programBytes, std::uint32_t heapBytes,
                 const std::vector<std::string>& environment, const std::string& programName) {
    // The environment block: what fits of the strings in 32 KB, then the program's name.
    std::string block;
    for (const std::string& entry : environment) {
        if (block.size() + entry.size() + 1 + 3 + programName.size() + 1 >= kMaxEnvironmentBytes)
            break;
        block += entry;
        block += '\0';
    }
    if (block.empty()) block += '\0';
    block += '\0';
    block += '\1';
    block += '\0';
    block += programName;
    block += '\0';
    const auto environmentParagraphs = static_cast<std::uint16_t>(
        std::max<std::size_t>(kEnvironmentParagraphs, (block.size() + 15) / 16));
    const std::uint16_t environmentSegment = kFirstMcb + 1;
    const auto pspMcb = static_cast<std::uint16_t>(environmentSegment + environmentParagraphs);
    const std::uint16_t psp = pspMcb + 1;
    if (programBytes < std::uint64_t{kPspBytes} + heapBytes)
        BadLayout("a program of " + std::to_string(programBytes) +
                  " bytes cannot hold its PSP and a heap of " + std::to_string(heapBytes) +
                  " bytes");
    const std::uint64_t paragraphs = (std::uint64_t{programBytes} + 15) / 16;
    if (psp + paragraphs > kConventionalTop)
        BadLayout("a program of " + std::to_string(programBytes) + " bytes does not fit below " +
                  "A000h (at most " + std::to_string((kConventionalTop - psp) * 16) + " bytes)");
    const auto end = static_cast<std::uint16_t>(psp + paragraphs);

    std::uint8_t* bytes = memory::Bytes();
    memory::Zero(memory::Linear(kFirstMcb, 0),
                 memory::Linear(kConventionalTop, 0) - memory::Linear(kFirstMcb, 0));
    g_psp = psp;
    g_currentPsp = psp;
    memory::PokeWord(kDosDataSegment, kListOfLists - 2, kFirstMcb);

    WriteMcb({kFirstMcb, kMiddle, psp, environmentParagraphs});
    std::memcpy(bytes + memory::Linear(environmentSegment, 0), block.data(), block.size());
    WriteName(kFirstMcb, kOwnerName);
    WriteMcb({pspMcb, end == kConventionalTop ? kLast : kMiddle, psp,
              static_cast<std::uint16_t>(paragraphs)});
    WriteName(pspMcb, kOwnerName);
    if (end < kConventionalTop)
        WriteMcb({end, kLast, 0, static_cast<std::uint16_t>(kConventionalTop - end - 1)});

    // The PSP as the loader leaves it: INT 20h at its start, the segment just past the
    // program's memory, the environment's segment.
    memory::PokeByte(psp, 0x00, 0xCD);
    memory::PokeByte(psp, 0x01, 0x20);
    memory::PokeWord(psp, psp::kMemoryTop, end);
    memory::PokeWord(psp, psp::kEnvironment, environmentSegment);
    // The job file table: handles 0..4 are the standard devices (entries 0..4 of the system's
    // file table), the rest free; its size and address in the PSP's handle fields.
    for (std::uint16_t h = 0; h < psp::kJobFileTableSize; ++h)
        memory::PokeByte(psp, static_cast<std::uint16_t>(psp::kJobFileTable + h),
                         h < 5 ? static_cast<std::uint8_t>(h) : 0xFF);
    memory::PokeWord(psp, psp::kHandleCount, psp::kJobFileTableSize);
    memory::PokeWord(psp, psp::kHandlePointer, psp::kJobFileTable);
    memory::PokeWord(psp, psp::kHandlePointer + 2, psp);
    memory::PokeByte(psp, psp::kCommandTail + 1, 0x0D);

    runtime::ResetHeap(bytes + memory::Linear(end, 0) - heapBytes, heapBytes);
}

}  // namespace pc::dos
