#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "pc/dos/memory.h"
#include "pc/memory/memory.h"
#include "pc/runtime/heap.h"

namespace pc::dos {
namespace {

struct Block {
    std::uint16_t mcb = 0;
    char type = 0;
    std::uint16_t owner = 0;
    std::uint16_t size = 0;
};

// The chain as a program walking it from the first MCB sees it.
std::vector<Block> Chain() {
    std::vector<Block> blocks;
    std::uint32_t at = FirstMcb();
    while (at < kConventionalTop && blocks.size() < 1000) {
        auto seg = static_cast<std::uint16_t>(at);
        Block b{seg, static_cast<char>(memory::PeekByte(seg, 0)), memory::PeekWord(seg, 1),
                memory::PeekWord(seg, 3)};
        blocks.push_back(b);
        if (b.type != 'M') break;
        at += 1u + b.size;
    }
    return blocks;
}

// What every walk must find: 'M' headers up to one 'Z', sizes adding up to A000h, and no two
// free blocks side by side (freeing merges them).
void ExpectSoundChain() {
    std::vector<Block> chain = Chain();
    ASSERT_FALSE(chain.empty());
    std::uint32_t paragraphs = 0;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        EXPECT_EQ(chain[i].type, i + 1 == chain.size() ? 'Z' : 'M') << "block " << i;
        if (i > 0) {
            EXPECT_FALSE(chain[i].owner == 0 && chain[i - 1].owner == 0) << "block " << i;
        }
        paragraphs += 1u + chain[i].size;
    }
    EXPECT_EQ(FirstMcb() + paragraphs, kConventionalTop);
}

std::uint16_t McbOf(std::uint16_t segment) {
    return static_cast<std::uint16_t>(segment - 1);
}

constexpr std::uint32_t kProgramBytes = 100'000;  // not a whole number of paragraphs
constexpr std::uint32_t kHeapBytes = 32'768;

class DosMemory : public ::testing::Test {
  protected:
    void SetUp() override { ResetMemory(kProgramBytes, kHeapBytes); }
    // No program stays loaded: DOS's files in later tests keep no job file table here.
    void TearDown() override { SetCurrentPsp(0); }
    std::uint16_t Allocate(std::uint16_t paragraphs) {
        std::uint16_t segment = 0;
        std::uint16_t largest = 0;
        EXPECT_EQ(AllocateMemory(paragraphs, segment, largest), 0);
        return segment;
    }
    std::uint16_t FreeParagraphs() {
        std::uint16_t segment = 0;
        std::uint16_t largest = 0;
        EXPECT_EQ(AllocateMemory(0xFFFF, segment, largest), 8);
        return largest;
    }
};

TEST_F(DosMemory, ResetLoadsEnvironmentThenProgramThenFreeMemory) {
    ExpectSoundChain();
    std::vector<Block> chain = Chain();
    ASSERT_EQ(chain.size(), 3u);
    const std::uint16_t psp = ProgramPsp();
    const std::uint16_t environment = static_cast<std::uint16_t>(FirstMcb() + 1);
    EXPECT_EQ(chain[0].mcb, kFirstMcb);
    EXPECT_EQ(chain[0].owner, psp);
    EXPECT_EQ(chain[1].mcb, McbOf(psp));
    EXPECT_EQ(chain[1].owner, psp);
    EXPECT_EQ(chain[1].size, (kProgramBytes + 15) / 16);
    EXPECT_EQ(ProgramParagraphs(), chain[1].size);
    EXPECT_EQ(chain[2].owner, 0);
    for (int i : {0, 1})
        EXPECT_EQ(std::memcmp(memory::Bytes() + memory::Linear(chain[i].mcb, 8), "VORNWHO", 8), 0);

    const std::uint16_t end = static_cast<std::uint16_t>(psp + ProgramParagraphs());
    EXPECT_EQ(memory::PeekByte(psp, 0), 0xCD);  // INT 20h
    EXPECT_EQ(memory::PeekByte(psp, 1), 0x20);
    EXPECT_EQ(memory::PeekWord(psp, 2), end);
    EXPECT_EQ(memory::PeekWord(psp, 0x2C), environment);
}

TEST_F(DosMemory, HeapIsTheEndOfTheMainBlock) {
    const std::uint8_t* blockStart = memory::Bytes() + memory::Linear(ProgramPsp(), 0);
    const std::uint8_t* blockEnd = blockStart + ProgramParagraphs() * 16u;
    EXPECT_EQ(runtime::MemAvail(), kHeapBytes);
    auto* first = static_cast<std::uint8_t*>(runtime::GetMem(16));
    EXPECT_EQ(first, blockEnd - kHeapBytes);
    std::vector<std::uint8_t*> all;
    while (runtime::MaxAvail() >= 4000)
        all.push_back(static_cast<std::uint8_t*>(runtime::GetMem(4000)));
    for (std::uint8_t* p : all) {
        EXPECT_GE(p, blockEnd - kHeapBytes);
        EXPECT_LE(p + 4000, blockEnd);
    }
}

TEST_F(DosMemory, AllocationTakesTheFirstFreeBlockThatFits) {
    const std::uint16_t free = FreeParagraphs();
    const std::uint16_t a = Allocate(0x100);
    EXPECT_EQ(a, ProgramPsp() + ProgramParagraphs() + 1) << "right after the main block";
    const std::uint16_t b = Allocate(0x200);
    const std::uint16_t c = Allocate(0x100);
    EXPECT_EQ(b, a + 0x101);
    EXPECT_EQ(c, b + 0x201);
    EXPECT_EQ(memory::PeekWord(McbOf(b), 1), ProgramPsp());
    EXPECT_EQ(memory::PeekWord(McbOf(b), 3), 0x200);
    EXPECT_EQ(std::memcmp(memory::Bytes() + memory::Linear(McbOf(b), 8), "VORNWHO", 8), 0);
    EXPECT_EQ(FreeParagraphs(), free - 0x100 - 0x200 - 0x100 - 3) << "each MCB costs one";
    ExpectSoundChain();

    // A hole below: a small request goes into it, a larger one past it.
    EXPECT_EQ(FreeMemory(b), 0);
    EXPECT_EQ(Allocate(0x80), b);
    EXPECT_EQ(Allocate(0x180), c + 0x101) << "the rest of the hole is 0x17F paragraphs";
    EXPECT_EQ(Allocate(0x17F), b + 0x81) << "an exact fit takes it without a split";
    ExpectSoundChain();
}

TEST_F(DosMemory, FreedNeighboursMergeWhateverTheOrder) {
    const std::uint16_t free = FreeParagraphs();
    for (std::vector<int> order : {std::vector<int>{0, 1, 2}, {2, 1, 0}, {0, 2, 1}, {1, 0, 2}}) {
        std::uint16_t seg[3] = {Allocate(0x40), Allocate(0x50), Allocate(0x60)};
        for (int i : order) {
            EXPECT_EQ(FreeMemory(seg[i]), 0);
            ExpectSoundChain();
        }
        EXPECT_EQ(Chain().size(), 3u);
        EXPECT_EQ(FreeParagraphs(), free);
    }
}

TEST_F(DosMemory, ResizeGrowsIntoFreeSpaceAndShrinksLeavingIt) {
    const std::uint16_t a = Allocate(0x100);
    const std::uint16_t b = Allocate(0x100);
    std::uint16_t largest = 0;
    EXPECT_EQ(ResizeMemory(a, 0x101, largest), 8) << "b follows directly";
    EXPECT_EQ(largest, 0x100);
    EXPECT_EQ(memory::PeekWord(McbOf(a), 3), 0x100) << "a failed resize leaves the block";

    EXPECT_EQ(ResizeMemory(a, 0x40, largest), 0);
    EXPECT_EQ(memory::PeekWord(McbOf(a), 3), 0x40);
    EXPECT_EQ(memory::PeekWord(McbOf(a + 0x41), 1), 0) << "the rest is a free block";
    EXPECT_EQ(memory::PeekWord(McbOf(a + 0x41), 3), 0x100 - 0x40 - 1);
    ExpectSoundChain();
    EXPECT_EQ(ResizeMemory(a, 0x100, largest), 0) << "grows back into it";
    EXPECT_EQ(memory::PeekWord(McbOf(a), 3), 0x100);
    EXPECT_EQ(memory::PeekWord(McbOf(b), 1), ProgramPsp()) << "b untouched";

    // The last block grows into the free memory up to A000h, and no further.
    const std::uint16_t top = static_cast<std::uint16_t>(kConventionalTop - b);
    EXPECT_EQ(ResizeMemory(b, 0xFFFF, largest), 8);
    EXPECT_EQ(largest, top);
    EXPECT_EQ(ResizeMemory(b, top, largest), 0);
    EXPECT_EQ(Chain().back().mcb, McbOf(b));
    ExpectSoundChain();
    EXPECT_EQ(FreeParagraphs(), 0);
    EXPECT_EQ(ResizeMemory(b, 0x10, largest), 0);
    EXPECT_EQ(FreeParagraphs(), top - 0x10 - 1);
    ExpectSoundChain();

    // The program's own main block can shrink and come back, as a swap does.
    const std::uint16_t main = ProgramParagraphs();
    EXPECT_EQ(ResizeMemory(ProgramPsp(), 88, largest), 0);
    EXPECT_EQ(ProgramParagraphs(), 88);
    EXPECT_EQ(ResizeMemory(ProgramPsp(), main, largest), 0);
    EXPECT_EQ(ProgramParagraphs(), main);
}

TEST_F(DosMemory, ErrorCodes) {
    const std::uint16_t a = Allocate(0x100);
    const std::uint16_t free = FreeParagraphs();
    std::uint16_t segment = 0x1234;
    std::uint16_t largest = 0;
    EXPECT_EQ(AllocateMemory(static_cast<std::uint16_t>(free + 1), segment, largest), 8);
    EXPECT_EQ(largest, free);
    EXPECT_EQ(segment, 0x1234) << "nothing allocated";

    for (std::uint16_t bad :
         {std::uint16_t{0}, static_cast<std::uint16_t>(a + 1), static_cast<std::uint16_t>(a - 1),
          kFirstMcb, static_cast<std::uint16_t>(kConventionalTop - 1), std::uint16_t{0xB800}}) {
        EXPECT_EQ(FreeMemory(bad), 9) << std::hex << bad;
        EXPECT_EQ(ResizeMemory(bad, 1, largest), 9) << std::hex << bad;
    }
    EXPECT_EQ(memory::PeekWord(McbOf(a), 1), ProgramPsp()) << "nothing freed";

    // A header overwritten by a stray write: every walk that meets it says so.
    memory::PokeByte(McbOf(a), 0, 'X');
    EXPECT_EQ(AllocateMemory(0x10, segment, largest), 7);
    EXPECT_EQ(FreeMemory(a), 7);
    EXPECT_EQ(ResizeMemory(a, 0x10, largest), 7);
    memory::PokeByte(McbOf(a), 0, 'M');
    memory::PokeWord(McbOf(a), 3, 0xA000);  // runs past the top of memory
    EXPECT_EQ(AllocateMemory(0x10, segment, largest), 7);
}

TEST(DosMemoryLayout, ImpossibleLayoutsAreRefused) {
    EXPECT_THROW(ResetMemory(1000, 900), std::invalid_argument) << "no room for the PSP";
    EXPECT_THROW(ResetMemory(700'000, 1000), std::invalid_argument) << "past A000h";
    ResetMemory(256, 0);
    ExpectSoundChain();
    EXPECT_EQ(ProgramParagraphs(), 16);
    EXPECT_EQ(runtime::MemAvail(), 0u);
    SetCurrentPsp(0);
}

}  // namespace
}  // namespace pc::dos
