#include "pc/bios/keyboard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "pc/memory/memory.h"

namespace pc::bios {
namespace {

class Keyboard : public ::testing::Test {
protected:
    void SetUp() override {
        ResetKeyboard();
        SetKeySource(-1);
    }
    void TearDown() override { SetKeySource(-1); }
};

TEST_F(Keyboard, BufferHoldsFifteenKeysAndWrapsAround) {
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 15; ++i)
            EXPECT_TRUE(StoreKey({static_cast<std::uint8_t>('a' + i), 0x1E}));
        EXPECT_FALSE(StoreKey({'z', 0})) << "sixteen words hold fifteen keys";
        for (int i = 0; i < 15; ++i) {
            KeyWord k = ReadKey();
            EXPECT_EQ(k.ascii, 'a' + i);
            EXPECT_EQ(k.scan, 0x1E);
        }
        KeyWord k;
        EXPECT_FALSE(PeekKey(k));
    }
    const std::uint16_t head = memory::PeekWord(kBdaSegment, kKeyboardHead);
    EXPECT_GE(head, kKeyboardBufferStart);
    EXPECT_LT(head, kKeyboardBufferEnd);
}

TEST_F(Keyboard, KeysComeFromTheSourceWithoutLoss) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const std::string typed = "abcdefghijklmnopqrstuvwxyz";  // more than the buffer holds
    ASSERT_EQ(write(p[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    close(p[1]);
    SetKeySource(p[0]);
    std::string got;
    for (std::size_t i = 0; i < typed.size(); ++i) got += static_cast<char>(ReadKey().ascii);
    EXPECT_EQ(got, typed);
    KeyWord k;
    EXPECT_FALSE(PeekKey(k));
    EXPECT_EQ(KeySource(), -1) << "the end of the input closes the source";
    close(p[0]);
}

}  // namespace
}  // namespace pc::bios
