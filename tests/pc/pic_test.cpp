#include "pc/pic/pic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/pc/interrupt_fixture.h"

namespace pc::pic {
namespace {

using test::kEoi;
using test::kMasterCommand;
using test::kMasterMask;
using test::kSlaveCommand;
using test::kSlaveMask;

constexpr std::uint8_t kReadIrr = 0x0A;  // OCW3
constexpr std::uint8_t kReadIsr = 0x0B;

// The controllers alone: interrupts stay off, so the test plays the processor's INTA.
class Pic : public test::InterruptMachine {
  protected:
    void SetUp() override {
        InterruptMachine::SetUp();
        cpu::Cli();
        io::Out(kMasterMask, 0x00);
        io::Out(kSlaveMask, 0x00);
    }
    void TearDown() override {
        for (int irq = 0; irq < 16; ++irq) SetLine(irq, false);
        InterruptMachine::TearDown();
    }

    // Acknowledges and ends every request in turn, as the BIOS handlers would.
    static std::vector<int> DeliverAll() {
        std::vector<int> vectors;
        while (RequestPending() && vectors.size() < 32) {
            std::uint8_t v = Acknowledge();
            vectors.push_back(v);
            if (v >= 0x70) io::Out(kSlaveCommand, kEoi);
            io::Out(kMasterCommand, kEoi);
        }
        return vectors;
    }
};

TEST_F(Pic, ResetLeavesTheBiosState) {
    Reset();
    EXPECT_EQ(io::In(kMasterMask), 0xFB) << "everything masked but the cascade";
    EXPECT_EQ(io::In(kSlaveMask), 0xFF);
    const cpu::FarPtr master = cpu::GetVector(0x08);
    const cpu::FarPtr slave = cpu::GetVector(0x70);
    EXPECT_NE(master, cpu::FarPtr{});
    EXPECT_NE(slave, cpu::FarPtr{});
    EXPECT_NE(master, slave) << "the slave's handler also ends the interrupt at the slave";
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(cpu::GetVector(static_cast<std::uint8_t>(0x08 + i)), master) << i;
        EXPECT_EQ(cpu::GetVector(static_cast<std::uint8_t>(0x70 + i)), slave) << i;
    }
    EXPECT_EQ(cpu::GetVector(0x10), cpu::FarPtr{});
}

TEST_F(Pic, FullyNestedPriorityWithTheSlaveAtIrq2) {
    struct Case {
        std::vector<int> lines;
        std::vector<int> vectors;
    };
    const Case cases[] = {
        {{4, 3}, {0x0B, 0x0C}},           {{7, 0}, {0x08, 0x0F}}, {{4, 8, 1}, {0x09, 0x70, 0x0C}},
        {{3, 15, 9}, {0x71, 0x77, 0x0B}},  // the slave's second request outranks IRQ 3 too
        {{13, 12}, {0x74, 0x75}},
    };
    for (const Case& c : cases) {
        std::string name;
        for (int irq : c.lines) name += std::to_string(irq) + " ";
        for (int irq : c.lines) SetLine(irq, true);
        EXPECT_EQ(DeliverAll(), c.vectors) << "lines " << name;
        EXPECT_EQ(Isr(false), 0) << name;
        EXPECT_EQ(Isr(true), 0) << name;
        for (int irq : c.lines) SetLine(irq, false);
    }
}

TEST_F(Pic, InServiceLevelHoldsBackEqualAndLowerRequests) {
    SetLine(4, true);
    ASSERT_EQ(Acknowledge(), 0x0C);
    SetLine(4, false);
    SetLine(4, true);
    EXPECT_FALSE(RequestPending()) << "IRQ 4 again waits for the end of IRQ 4";
    SetLine(5, true);
    EXPECT_FALSE(RequestPending()) << "IRQ 5 ranks below IRQ 4 in service";
    SetLine(3, true);
    ASSERT_TRUE(RequestPending()) << "IRQ 3 ranks above";
    EXPECT_EQ(Acknowledge(), 0x0B);
    EXPECT_EQ(Isr(false), 0x18);

    io::Out(kMasterCommand, 0x64);  // specific EOI for IRQ 4
    EXPECT_EQ(Isr(false), 0x08) << "a specific EOI ends the named level only";
    EXPECT_FALSE(RequestPending()) << "IRQ 3 still in service";
    io::Out(kMasterCommand, kEoi);
    EXPECT_EQ(Isr(false), 0x00);
    ASSERT_TRUE(RequestPending());
    EXPECT_EQ(Acknowledge(), 0x0C) << "the second IRQ 4 request waited in IRR";
}

TEST_F(Pic, NonSpecificEoiEndsTheHighestLevelInService) {
    SetLine(6, true);
    ASSERT_EQ(Acknowledge(), 0x0E);
    SetLine(1, true);
    ASSERT_EQ(Acknowledge(), 0x09);
    io::Out(kMasterCommand, kEoi);
    EXPECT_EQ(Isr(false), 0x40);
    io::Out(kMasterCommand, kReadIsr);
    EXPECT_EQ(io::In(kMasterCommand), 0x40) << "OCW3 selects ISR on the command port";
    io::Out(kMasterCommand, kReadIrr);
    EXPECT_EQ(io::In(kMasterCommand), 0x00);
}

TEST_F(Pic, MaskedRequestWaitsInIrr) {
    io::Out(kMasterMask, 0x08);
    EXPECT_EQ(io::In(kMasterMask), 0x08) << "OCW1 reads back";
    SetLine(3, true);
    EXPECT_FALSE(RequestPending());
    io::Out(kMasterCommand, kReadIrr);
    EXPECT_EQ(io::In(kMasterCommand), 0x08);
    io::Out(kMasterMask, 0x00);
    ASSERT_TRUE(RequestPending()) << "delivered once unmasked";
    EXPECT_EQ(Acknowledge(), 0x0B);
    EXPECT_EQ(Irr(false), 0x00);
}

// The 8259A wants the request line high until the acknowledge.
TEST_F(Pic, RequestWhoseLineFallsGoesAway) {
    SetLine(5, true);
    io::Out(kMasterMask, 0x20);
    SetLine(5, false);
    EXPECT_EQ(Irr(false), 0x00);
    io::Out(kMasterMask, 0x00);
    EXPECT_FALSE(RequestPending());
    SetLine(6, true);
    SetLine(6, false);
    EXPECT_EQ(Acknowledge(), 0x0F) << "INTA after the line fell: spurious IRQ 7";
}

TEST_F(Pic, OnlyARisingEdgeRequests) {
    SetLine(4, true);
    SetLine(4, true);
    EXPECT_EQ(DeliverAll(), std::vector<int>{0x0C}) << "a line held high requests once";
    SetLine(4, true);
    EXPECT_FALSE(RequestPending()) << "still high: no new edge";
    SetLine(4, false);
    EXPECT_FALSE(RequestPending());
    SetLine(4, true);
    EXPECT_EQ(DeliverAll(), std::vector<int>{0x0C});
}

TEST_F(Pic, SlaveRequestRaisesTheCascadeLine) {
    io::Out(kSlaveMask, 0xFB);  // only IRQ 10
    SetLine(11, true);
    EXPECT_EQ(Irr(true), 0x08);
    EXPECT_EQ(Irr(false), 0x00) << "a masked slave request does not reach the master";
    SetLine(10, true);
    EXPECT_EQ(Irr(false), 0x04);

    io::Out(kMasterMask, 0x04);
    EXPECT_FALSE(RequestPending()) << "masking IRQ 2 holds back the whole slave";
    io::Out(kMasterMask, 0x00);
    ASSERT_TRUE(RequestPending());
    EXPECT_EQ(Acknowledge(), 0x72);
    EXPECT_EQ(Isr(false), 0x04);
    EXPECT_EQ(Isr(true), 0x04);
}

TEST_F(Pic, AcknowledgeWithoutARequestIsSpurious) {
    EXPECT_EQ(Acknowledge(), 0x0F);
    EXPECT_EQ(Isr(false), 0x00) << "a spurious IRQ 7 sets no service bit";
}

TEST_F(Pic, InitialisationSequenceSetsTheVectorBase) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> words;  // ICW1, then the data port words
        std::uint8_t maskAfter;           // OCW1 written after the sequence
        std::uint8_t vector;              // IRQ 1's vector then
    };
    const Case cases[] = {
        {"cascaded with ICW4", {0x11, 0x50, 0x04, 0x01}, 0x00, 0x51},
        {"single with ICW4", {0x13, 0x60, 0x01}, 0x00, 0x61},
        {"cascaded without ICW4", {0x10, 0x78, 0x04}, 0x00, 0x79},
    };
    for (const Case& c : cases) {
        io::Out(kMasterMask, 0xFF);
        io::Out(kMasterCommand, c.words[0]);
        for (std::size_t i = 1; i < c.words.size(); ++i) io::Out(kMasterMask, c.words[i]);
        EXPECT_EQ(io::In(kMasterMask), 0x00) << c.name << ": ICW1 clears the mask";
        io::Out(kMasterMask, 0xFD);
        EXPECT_EQ(io::In(kMasterMask), 0xFD) << c.name << ": the next word is OCW1";
        io::Out(kMasterMask, c.maskAfter);
        SetLine(1, true);
        EXPECT_EQ(Acknowledge(), c.vector) << c.name;
        io::Out(kMasterCommand, kEoi);
        SetLine(1, false);
    }
}

TEST_F(Pic, BiosHandlersEndTheInterrupt) {
    for (int irq : {3, 10}) {
        SetLine(irq, true);
        cpu::Sti();  // taken here; the BIOS handler sends the EOIs
        EXPECT_FALSE(RequestPending()) << irq;
        EXPECT_EQ(Isr(false), 0) << irq;
        EXPECT_EQ(Isr(true), 0) << irq;
        cpu::Cli();
        SetLine(irq, false);
    }
}

}  // namespace
}  // namespace pc::pic
