// A test machine under the serial stack: virtual clock, no sysop terminal, the program's heap,
// the interrupt controllers as the BIOS leaves them, and UARTs on in-process test lines whose
// far side the test plays.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "comm/port.h"
#include "comm/port_io.h"
#include "comm/uart_driver.h"
#include "pc/bios/keyboard.h"
#include "pc/bios/timer.h"
#include "pc/clock/clock.h"
#include "pc/cpu/cpu.h"
#include "pc/io/io.h"
#include "pc/line/pair.h"
#include "pc/machine/machine.h"
#include "pc/memory/memory.h"
#include "pc/pic/pic.h"
#include "pc/runtime/heap.h"
#include "pc/runtime/program.h"
#include "pc/uart/uart.h"

namespace commtest {

inline const pc::clock::Micros kFriday2105 = pc::clock::Compose(1996, 1, 5, 21, 5, 3);
inline constexpr std::uint16_t kCom1 = 0x3F8;
inline constexpr int kCom1Irq = 4;
// The program's heap: 256 KiB of conventional memory.
inline constexpr std::size_t kHeapStart = 0x20000;
inline constexpr std::size_t kHeapBytes = 0x40000;

// The machine alone: nothing of the serial stack is started.
class CommMachine : public ::testing::Test {
  protected:
    void SetUp() override { PowerUp(kFriday2105); }
    void TearDown() override {
        pc::uart::RemoveAll();
        pc::io::UnmapAll();
        pc::cpu::Reset();
        pc::machine::PowerOff();
    }

    static void PowerUp(pc::clock::Micros start) {
        pc::machine::Settings settings;
        settings.console = false;
        settings.copyStandardOutput = false;
        settings.clockStart = start;
        pc::machine::PowerOn(settings);
        pc::bios::SetKeySource(-1);
        pc::bios::ResetTimer();
        pc::runtime::Program() = pc::runtime::ProgramState{};
        pc::uart::RemoveAll();
        pc::io::UnmapAll();
        pc::cpu::Reset();
        pc::pic::Reset();
        pc::runtime::ResetHeap(pc::memory::Bytes() + kHeapStart, kHeapBytes);
    }

    // A UART at `base` on a fresh test line; the line's far side is returned.
    static pc::line::PairFar* Fit(std::uint16_t base, int irq,
                                  pc::uart::Type type = pc::uart::Type::k16550A,
                                  pc::uart::Uart** uart = nullptr) {
        pc::line::PairFar* far = nullptr;
        pc::uart::Uart* u = pc::uart::Install(base, irq, type, pc::line::MakePair(far));
        EXPECT_NE(u, nullptr) << "no UART at " << base;
        if (uart) *uart = u;
        return far;
    }

    static std::uint8_t Reg(std::uint16_t base, std::uint16_t reg) {
        return pc::io::In(static_cast<std::uint16_t>(base + reg));
    }
    static void SetReg(std::uint16_t base, std::uint16_t reg, std::uint8_t value) {
        pc::io::Out(static_cast<std::uint16_t>(base + reg), value);
    }
    static std::uint16_t Divisor(std::uint16_t base) {
        const std::uint8_t control = Reg(base, pc::uart::reg::kLcr);
        SetReg(base, pc::uart::reg::kLcr, control | pc::uart::lcr::kDivisorLatch);
        const auto divisor = static_cast<std::uint16_t>(Reg(base, pc::uart::reg::kData) |
                                                        Reg(base, pc::uart::reg::kIer) << 8);
        SetReg(base, pc::uart::reg::kLcr, control);
        return divisor;
    }
    static void SetDivisor(std::uint16_t base, std::uint16_t divisor) {
        const std::uint8_t control = Reg(base, pc::uart::reg::kLcr);
        SetReg(base, pc::uart::reg::kLcr, control | pc::uart::lcr::kDivisorLatch);
        SetReg(base, pc::uart::reg::kData, static_cast<std::uint8_t>(divisor));
        SetReg(base, pc::uart::reg::kIer, static_cast<std::uint8_t>(divisor >> 8));
        SetReg(base, pc::uart::reg::kLcr, control);
    }
};

// The stack started as the program starts it, a 16550A on COM1, and helpers to open it and
// to play the caller.
class CommTest : public CommMachine {
  protected:
    void SetUp() override {
        CommMachine::SetUp();
        comm::InitialiseCommStack();
        far = Fit(kCom1, kCom1Irq, pc::uart::Type::k16550A, &uart);
    }

    void Open(std::uint16_t inSize = 256, std::uint16_t outSize = 256) {
        comm::Ops.OpenPort(port, 0, inSize, outSize);
        ASSERT_EQ(comm::AsyncStatus, 0);
        ASSERT_NE(port, nullptr);
    }

    // Bytes from the caller, taken in by the UART and its interrupt handler.
    void Arrive(std::string_view bytes, std::uint8_t errors = 0) {
        far->Inject(bytes, errors);
        pc::uart::Service();
    }

    std::string ReadAll() {
        std::string got;
        while (comm::Ops.InputAvailable(port)) {
            std::uint8_t c = 0;
            comm::Ops.ReadChar(port, c);
            got += static_cast<char>(c);
        }
        return got;
    }

    pc::line::PairFar* far = nullptr;
    pc::uart::Uart* uart = nullptr;
    comm::PortRecord* port = nullptr;
};

inline comm::TerminatorSet Terminators(std::string_view values) {
    comm::TerminatorSet set;
    for (char c : values) comm::Include(set, static_cast<std::uint8_t>(c));
    return set;
}

}  // namespace commtest
