/*
 * Runs the heap on a 1 KiB buffer that the fixture hands to ResetHeap before each test, and checks
 * addresses and free totals to the byte. A failing call shows itself in one of two ways: as a
 * ProgramEnd exception, which RunErrorOf turns into the exit code left in Program(), or as a null
 * result when the installed hook answers 1. The hook reports through file-level variables that
 * SetUp clears.
 */
#include "pc/runtime/heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "pc/runtime/program.h"

namespace pc::runtime {
namespace {

std::size_t g_hookSize = 0;
int g_hookCalls = 0;
int g_hookAnswer = 0;
int Hook(std::size_t size) {
    g_hookSize = size;
    ++g_hookCalls;
    return g_hookAnswer;
}

// A small heap in a buffer of its own, so that exhaustion is quick and exact.
class Heap : public ::testing::Test {
  protected:
    static constexpr std::size_t kSize = 1024;
    void SetUp() override {
        // RunErrorOf reads errorAddr and exitCode from this global state, so nothing from an
        // earlier test may remain in it.
        Program() = ProgramState{};
        g_hookSize = 0;
        g_hookCalls = 0;
        g_hookAnswer = 0;
        ResetHeap(region, kSize);
    }
    // The runtime error a call ends the program with, 0 when it returns.
    template <typename F>
    int RunErrorOf(F call) {
        try {
            call();
        } catch (const ProgramEnd&) {
            // A program end without an error address gives -1, so it can be mistaken neither for a
            // normal return nor for an error code.
            return Program().errorAddr ? Program().exitCode : -1;
        }
        return 0;
    }
    alignas(16) std::uint8_t region[kSize] = {};
};

TEST_F(Heap, ExhaustionEndsTheProgramUnlessTheHookSaysReturnNone) {
    // 1024 bytes asked for out of 1024 leave no room for a header: a block given out costs nothing
    // beyond its rounded size.
    void* all = GetMem(kSize);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(all, region);
    EXPECT_EQ(MemAvail(), 0u);

    EXPECT_EQ(RunErrorOf([] { GetMem(1); }), 203) << "no hook";

    SetHeapErrorHook(Hook);
    g_hookAnswer = 1;
    EXPECT_EQ(GetMem(10), nullptr);
    EXPECT_EQ(g_hookCalls, 1);
    EXPECT_EQ(g_hookSize, 10u) << "the hook hears the size asked for";

    g_hookAnswer = 0;
    EXPECT_EQ(RunErrorOf([] { GetMem(10); }), 203);
    EXPECT_EQ(g_hookCalls, 2);

    FreeMem(all, kSize);
    EXPECT_EQ(MemAvail(), kSize);
    // SetUp does not take the hook out, so a test that installs one removes it at its end.
    SetHeapErrorHook(nullptr);
}

TEST_F(Heap, RequestsAreRoundedToEightBytes) {
    SetHeapErrorHook(Hook);
    g_hookAnswer = 1;
    std::vector<std::uint8_t*> blocks;
    // The sizes run from 1 to 8 and start again; each takes 8 bytes, so 128 requests use up
    // exactly 1024.
    for (std::size_t i = 0; i < kSize / 8; ++i) {
        auto* p = static_cast<std::uint8_t*>(GetMem(1 + i % 8));
        ASSERT_NE(p, nullptr) << "block " << i;
        if (!blocks.empty()) {
            EXPECT_EQ(p, blocks.back() + 8);
        }
        blocks.push_back(p);
    }
    EXPECT_EQ(GetMem(1), nullptr) << "a 1 KiB heap holds 128 blocks of up to 8 bytes";
    EXPECT_EQ(g_hookCalls, 1);
    EXPECT_EQ(GetMem(0), nullptr);
    EXPECT_EQ(g_hookCalls, 1) << "an empty request is not a failure";
    SetHeapErrorHook(nullptr);
}

TEST_F(Heap, FreedNeighboursMergeWhateverTheOrder) {
    // next_permutation visits all 24 orders only when it starts from the sorted one.
    std::vector<int> order{0, 1, 2, 3};
    do {
        ResetHeap(region, kSize);
        void* p[4];
        for (void*& q : p) q = GetMem(256);
        for (int i : order) {
            FreeMem(p[i], 256);
        }
        // Four unmerged pieces of 256 would also add up to kSize in MemAvail; only MaxAvail shows
        // that they became one.
        EXPECT_EQ(MaxAvail(), kSize) << order[0] << order[1] << order[2] << order[3];
        EXPECT_EQ(MemAvail(), kSize);
        EXPECT_EQ(GetMem(kSize), region) << "one block again";
    } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(Heap, FirstFitAndAvailability) {
    void* a = GetMem(100);  // 104
    void* b = GetMem(200);  // 200
    void* c = GetMem(300);  // 304
    EXPECT_EQ(MemAvail(), kSize - 104 - 200 - 304);
    EXPECT_EQ(MaxAvail(), kSize - 104 - 200 - 304);
    FreeMem(b, 200);
    EXPECT_EQ(MemAvail(), kSize - 104 - 304);
    // The hole left by b has 200 bytes and the tail 1024 - 608 = 416, so the tail is the larger.
    EXPECT_EQ(MaxAvail(), std::max<std::size_t>(200, kSize - 104 - 200 - 304));
    EXPECT_EQ(GetMem(50), b) << "the lowest block that fits";
    // 50 was rounded to 56, and 200 - 56 = 144 fills the hole exactly.
    EXPECT_EQ(GetMem(144), static_cast<std::uint8_t*>(b) + 56) << "the rest of the hole";
    EXPECT_EQ(MaxAvail(), kSize - 104 - 200 - 304);
    FreeMem(a, 100);
    FreeMem(c, 300);
    EXPECT_EQ(MemAvail(), kSize - 200);
}

TEST_F(Heap, OversizedRequestFailsEvenWithRoomToSpare) {
    alignas(16) static std::uint8_t big[200'000];
    ResetHeap(big, sizeof big);
    // 65520 is the largest single request; the next one fails although 134,480 bytes are still
    // free.
    EXPECT_NE(GetMem(65520), nullptr);
    EXPECT_EQ(RunErrorOf([] { GetMem(65521); }), 203);
}

TEST_F(Heap, FreeingWhatTheHeapDidNotGiveOutIsABadPointer) {
    void* a = GetMem(64);
    void* b = GetMem(64);
    std::uint8_t outside[16];
    FreeMem(nullptr, 64);  // nothing
    EXPECT_EQ(MemAvail(), kSize - 128);

    auto* base = static_cast<std::uint8_t*>(a);
    EXPECT_EQ(RunErrorOf([&] { FreeMem(outside, 8); }), 204);
    EXPECT_EQ(RunErrorOf([&] { FreeMem(base + 4, 8); }), 204) << "not on a block boundary";
    // Starts at offset 1016 and would end at 1032, 8 bytes past the heap.
    EXPECT_EQ(RunErrorOf([&] { FreeMem(region + kSize - 8, 16); }), 204) << "runs off the end";
    FreeMem(a, 64);
    EXPECT_EQ(RunErrorOf([&] { FreeMem(a, 64); }), 204) << "freed twice";
    // Bytes 32 to 63 are already free, while 64 to 95 belong to b.
    EXPECT_EQ(RunErrorOf([&] { FreeMem(base + 32, 64); }), 204) << "overlaps a free block";
    EXPECT_EQ(MemAvail(), kSize - 64) << "the bad calls changed nothing";
    FreeMem(b, 64);
    EXPECT_EQ(MaxAvail(), kSize);
}

// The free list lives in the heap's own bytes: copying them away and back, as a swap does,
// brings the heap back exactly as it was.
TEST_F(Heap, SurvivesBeingCopiedOutAndBack) {
    std::vector<void*> p;
    for (int i = 0; i < 8; ++i) p.push_back(GetMem(64));
    // Freeing every other block leaves four holes that cannot merge, so the list has several
    // entries to preserve.
    for (int i = 0; i < 8; i += 2) FreeMem(p[i], 64);
    const std::size_t avail = MemAvail();
    std::vector<std::uint8_t> saved(region, region + kSize);
    // Wipes the list, so that what follows can work only from the restored bytes.
    std::memset(region, 0xA5, kSize);
    std::memcpy(region, saved.data(), kSize);
    EXPECT_EQ(MemAvail(), avail);
    EXPECT_EQ(GetMem(64), p[0]);
    for (int i = 1; i < 8; i += 2) FreeMem(p[i], 64);
    FreeMem(p[0], 64);
    EXPECT_EQ(MaxAvail(), kSize);
}

}  // namespace
}  // namespace pc::runtime
