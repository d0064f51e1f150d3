#include <gtest/gtest.h>

#include "pc/bios/keyboard.h"
#include "pc/bios/timer.h"
#include "pc/memory/memory.h"

namespace pc::bios {
namespace {

using clock::Compose;
using clock::Micros;

// A tick lasts 65536 / 1193180 s (the 8254's input clock over the BIOS's divisor), so it
// begins at ceil(n x 65536e6 / 1193180) microseconds after midnight: tick 1 at 54926.
const Micros kDay0 = Compose(2024, 3, 9, 0, 0, 0);

struct TicksCase {
    const char* name;
    Micros sinceMidnight;
    std::uint32_t ticks;
};

TEST(BiosTicks, CountAtKnownTimesOfDay) {
    const TicksCase cases[] = {
        {"midnight", 0, 0},
        {"just before tick 1", 54'925, 0},
        {"tick 1 begins", 54'926, 1},
        {"one second", clock::kSecond, 18},                       // 18.2065
        {"one hour", 3600 * clock::kSecond, 65'543},              // 65543.33
        {"noon", 43'200 * clock::kSecond, 786'520},               // 786520.02
        {"23:59:59.99", clock::kDay - 10'000, 1'573'039},         // 1573039.86
        {"last microsecond", clock::kDay - 1, kTicksPerDay - 1},  // 1573040.04, kept below the wrap
    };
    for (const TicksCase& c : cases) {
        EXPECT_EQ(TicksAt(kDay0 + c.sinceMidnight), c.ticks) << c.name;
        EXPECT_EQ(TicksAt(kDay0 + 5 * clock::kDay + c.sinceMidnight), c.ticks) << c.name;
    }
}

class BiosTimer : public ::testing::Test {
  protected:
    void SetUp() override { ResetTimer(); }
    void TearDown() override { clock::UseRealClock(); }
    static std::uint32_t CountInMemory() {
        return memory::PeekWord(kBdaSegment, kTickCount) |
               (std::uint32_t{memory::PeekWord(kBdaSegment, kTickCount + 2)} << 16);
    }
    static std::uint8_t MidnightFlag() { return memory::PeekByte(kBdaSegment, kMidnightFlag); }
};

TEST_F(BiosTimer, ReadingBringsTheDataAreaUpToDate) {
    clock::UseVirtualClock(kDay0 + 12 * 3600 * clock::kSecond);
    EXPECT_EQ(TickCount(), 786'520u);
    EXPECT_EQ(CountInMemory(), 786'520u);
    clock::Advance(clock::kSecond);
    EXPECT_EQ(CountInMemory(), 786'520u) << "the word moves when the count is read";
    EXPECT_EQ(TickCount(), 786'538u);
    EXPECT_EQ(CountInMemory(), 786'538u);
    // A count above 65535 needs both words of the 32-bit count.
    EXPECT_EQ(memory::PeekWord(kBdaSegment, kTickCount + 2), 786'538u >> 16);
}

TEST_F(BiosTimer, MidnightWrapsTheCountAndSetsTheFlag) {
    clock::UseVirtualClock(kDay0 + clock::kDay - clock::kSecond);  // 23:59:59
    EXPECT_EQ(TickCount(), kTicksPerDay - 19);
    clock::Advance(clock::kSecond / 2);
    TickCount();
    EXPECT_EQ(MidnightFlag(), 0) << "still the same day";

    clock::AdvanceTo(kDay0 + clock::kDay + clock::kSecond);  // 00:00:01 the next day
    EXPECT_EQ(TickCount(), 18u);
    EXPECT_EQ(CountInMemory(), 18u);
    EXPECT_EQ(MidnightFlag(), 1);
    clock::Advance(clock::kSecond);
    TickCount();
    EXPECT_EQ(MidnightFlag(), 1) << "left set for whoever reads it";

    ResetTimer();
    EXPECT_EQ(MidnightFlag(), 0);
    clock::Advance(3 * clock::kDay);
    TickCount();
    EXPECT_EQ(MidnightFlag(), 0) << "the first read after power on starts the day";
    clock::Advance(3 * clock::kDay);
    TickCount();
    EXPECT_EQ(MidnightFlag(), 1) << "several midnights set it too";
}

TEST_F(BiosTimer, TimeOfTicksIsWhereThatTickBegins) {
    for (Micros sinceMidnight :
         {Micros{0}, 10 * 3600 * clock::kSecond + 123'456, clock::kDay - 10'000}) {
        const Micros now = kDay0 + sinceMidnight;
        clock::UseVirtualClock(now);
        const std::uint32_t current = TicksAt(now);
        for (std::uint32_t ticks : {0u, 1u, current, current + 1, current + 2000, 786'520u,
                                    kTicksPerDay - 1, kTicksPerDay + 5}) {
            SCOPED_TRACE(testing::Message() << "now " << sinceMidnight << " ticks " << ticks);
            const Micros t = TimeOfTicks(ticks);
            const std::uint32_t tick = ticks % kTicksPerDay;
            EXPECT_GE(t, now);
            EXPECT_EQ(TicksAt(t), tick);
            if (ticks == current) {
                EXPECT_EQ(t, now) << "already there";
                continue;
            }
            EXPECT_NE(TicksAt(t - 1), tick) << "the first microsecond of the tick";
            const bool tomorrow = ticks >= kTicksPerDay || ticks < current;
            EXPECT_EQ(t / clock::kDay, now / clock::kDay + (tomorrow ? 1 : 0));
        }
        if (current > 0) {
            EXPECT_EQ(TimeOfTicks(current - 1) / clock::kDay, now / clock::kDay + 1)
                << "a count already passed comes again after midnight";
        }
    }
}

TEST(BiosRom, ModelByteAndConfigurationTable) {
    struct Case {
        MachineClass machine;
        std::uint8_t submodel;
    };
    memory::Clear();
    std::uint16_t segment = 0;
    std::uint16_t offset = 0;
    EXPECT_FALSE(SystemConfiguration(segment, offset)) << "no ROM, no table";
    EXPECT_EQ(segment, 0);

    for (Case c : {Case{MachineClass::kAt, 0x01}, Case{MachineClass::kPs2, 0x04},
                   Case{MachineClass::kAt, 0x01}}) {
        ResetRom(c.machine);
        EXPECT_EQ(ModelByte(), 0xFC);
        EXPECT_EQ(memory::PeekByte(0xF000, 0xFFFE), 0xFC);
        ASSERT_TRUE(SystemConfiguration(segment, offset));
        EXPECT_EQ(segment, 0xF000);
        EXPECT_EQ(offset, 0xE6F5);
        EXPECT_EQ(memory::PeekWord(segment, offset), 8) << "bytes in the table";
        EXPECT_EQ(memory::PeekByte(segment, offset + 2), 0xFC) << "model";
        EXPECT_EQ(memory::PeekByte(segment, offset + 3), c.submodel) << "submodel";
        EXPECT_EQ(memory::PeekByte(segment, offset + 5) & 0x02, c.submodel == 0x04 ? 0x02 : 0)
            << "Micro Channel on the PS/2 only";
    }
}

}  // namespace
}  // namespace pc::bios
