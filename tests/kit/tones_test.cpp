#include <gtest/gtest.h>

#include "kit/input/sysop_keys.h"
#include "pc/speaker/speaker.h"
#include "tests/kit/kit_fixture.h"

namespace kit {
namespace {

using kittest::KitTest;
using pc::speaker::Tone;

class Tones : public KitTest {
  protected:
    void SetUp() override {
        KitTest::SetUp();
        pc::speaker::ClearRecord();
    }
};

TEST_F(Tones, ClickIsFiveMillisecondsOf200Hertz) {
    const pc::clock::Micros t0 = pc::clock::Now();
    Click();
    const std::vector<Tone> expected = {{t0, 200, 5'000}, {t0 + 5'000, 0, 0}};
    EXPECT_EQ(pc::speaker::Record(), expected);
}

TEST_F(Tones, SweepsRunEveryHertzBetween2000And4000ForAMillisecondEach) {
    const struct {
        bool falling;
        int first, step;
    } cases[] = {{true, 4000, -1}, {false, 2000, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.falling ? "falling" : "rising");
        pc::speaker::ClearRecord();
        const pc::clock::Micros t0 = pc::clock::Now();
        SweepTone(c.falling);
        const std::vector<Tone>& tones = pc::speaker::Record();
        ASSERT_EQ(tones.size(), 2002u) << "2,001 steps and the silence";
        for (int i = 0; i < 2001; ++i) {
            const Tone expected{t0 + i * 1'000, static_cast<std::uint16_t>(c.first + i * c.step),
                                1'000};
            ASSERT_EQ(tones[i], expected) << "step " << i;
        }
        EXPECT_EQ(tones[2000].hertz, c.first + 2000 * c.step) << "the other end is included";
        EXPECT_EQ(tones.back(), (Tone{t0 + 2'001'000, 0, 0}));
    }
}

}  // namespace
}  // namespace kit
