// The UTF-8 option of a line under a UART: a far side that takes only part of a glyph holds
// the transmitter back, and what it takes later is every glyph whole, once, in order.
#include <gtest/gtest.h>

#include <string>

#include "pc/line/endpoints.h"
#include "pc/line/pair.h"
#include "tests/pc/interrupt_fixture.h"

namespace pc::uart {
namespace {

constexpr std::uint16_t kCom1 = 0x3F8;
constexpr int kIrq = 4;

class Utf8Uart : public test::InterruptMachine {
  protected:
    void SetUp() override {
        InterruptMachine::SetUp();
        cpu::Cli();
    }
    void Fit() {
        RemoveAll();
        ASSERT_NE(Install(kCom1, kIrq, Type::k16550A, line::SendAsUtf8(line::MakePair(far))),
                  nullptr);
        io::Out(kCom1 + reg::kIir, fcr::kEnable);
    }
    static void Send(std::string_view bytes) {
        for (char c : bytes) io::Out(kCom1 + reg::kData, static_cast<std::uint8_t>(c));
    }
    static std::uint8_t Msr() { return io::In(kCom1 + reg::kMsr); }

    line::PairFar* far = nullptr;
};

TEST_F(Utf8Uart, AGlyphCutByTheFarSideLeavesWholeWhenItTakesMore) {
    // Each far side's limit falls inside what one byte became: the first byte of ╔, the
    // second of the first ═, the first of the second ═, or ESC of the ESC[H after ESC[2J.
    const std::string sent = "\xC9\xCD\xCD\xBB\x1b[2J";
    const std::string expected = "╔══╗\x1b[2J\x1b[H";
    for (std::size_t limit : {1, 5, 7, 17}) {
        SCOPED_TRACE("the far side takes " + std::to_string(limit) + " bytes first");
        Fit();
        far->sendLimit = limit;
        Send(sent);
        Service();
        EXPECT_EQ(far->sent, expected.substr(0, limit));
        EXPECT_EQ(Msr() & msr::kCts, 0) << "CTS is down while the line holds a glyph back";
        Service();
        EXPECT_EQ(far->sent, expected.substr(0, limit)) << "nothing more while it takes none";

        far->sendLimit = SIZE_MAX;
        Service();
        EXPECT_EQ(far->sent, expected);
        EXPECT_EQ(Msr() & msr::kCts, msr::kCts);
    }
}

}  // namespace
}  // namespace pc::uart
