#include "pc/speaker/speaker.h"

#include <gtest/gtest.h>

namespace pc::speaker {
namespace {

int g_bells = 0;
void CountBell() {
    ++g_bells;
}

class Speaker : public ::testing::Test {
  protected:
    void SetUp() override {
        clock::UseVirtualClock(clock::Compose(1996, 1, 5, 21, 5, 3));
        Reset();
        g_bells = 0;
    }
    void TearDown() override { SetBell(nullptr); }
    static void Wait(clock::Micros micros) { clock::Advance(micros); }
};

TEST_F(Speaker, ToneLengthsAreKnownOnceTheNextStarts) {
    const clock::Micros t0 = clock::Now();
    Sound(440);
    EXPECT_EQ(Record().back().length, 0) << "still sounding";
    Wait(5'000);
    Sound(880);
    Wait(20'000);
    NoSound();
    Wait(1'000'000);
    Sound(100);
    const std::vector<Tone> expected = {{t0, 440, 5'000},
                                        {t0 + 5'000, 880, 20'000},
                                        {t0 + 25'000, 0, 1'000'000},
                                        {t0 + 1'025'000, 100, 0}};
    EXPECT_EQ(Record(), expected);
}

TEST_F(Speaker, RecordKeepsTheLatestTonesOfALongRun) {
    const int total = static_cast<int>(kRecordLimit) * 2 + 123;
    for (int i = 0; i < total; ++i) {
        Sound(static_cast<std::uint16_t>(i % 5000 + 1));
        Wait(1'000);
    }
    const std::vector<Tone>& tones = Record();
    EXPECT_LE(tones.size(), kRecordLimit);
    ASSERT_GE(tones.size(), kRecordLimit / 2);
    EXPECT_EQ(tones.back().hertz, (total - 1) % 5000 + 1) << "the last tone is kept";
    for (std::size_t i = 1; i < tones.size(); ++i)
        ASSERT_EQ(tones[i].start - tones[i - 1].start, 1'000) << "a gap at " << i;
}

TEST_F(Speaker, BellRingsWhenATuneStartsAtMostOnceASecond) {
    SetBell(CountBell);
    // A sweep of many tones without a silence between them: one bell.
    for (int hertz = 4000; hertz >= 2000; --hertz) {
        Sound(static_cast<std::uint16_t>(hertz));
        Wait(1'000);
    }
    NoSound();
    EXPECT_EQ(g_bells, 1);
    // A bell: none for another tone until a second has passed.
    Sound(896);
    NoSound();
    EXPECT_EQ(g_bells, 2);
    Wait(kBellInterval / 2);
    Sound(200);
    NoSound();
    Wait(kBellInterval / 2 - 1);
    Sound(200);
    NoSound();
    EXPECT_EQ(g_bells, 2) << "a microsecond short of a second after the last bell";
    Wait(1);
    Sound(200);
    NoSound();
    EXPECT_EQ(g_bells, 3);
    SetBell(nullptr);
    Wait(kBellInterval);
    Sound(896);
    EXPECT_EQ(g_bells, 3) << "no bell set";
    EXPECT_EQ(Record().back().hertz, 896) << "the tone is still recorded";
}

}  // namespace
}  // namespace pc::speaker
