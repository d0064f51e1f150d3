// A bare machine for the interrupt side: memory, the I/O space, the processor's flag and
// vector table, and the interrupt controllers as the BIOS leaves them. Tests add UARTs.
#pragma once

#include <gtest/gtest.h>

#include "pc/cpu/cpu.h"
#include "pc/io/io.h"
#include "pc/memory/memory.h"
#include "pc/pic/pic.h"
#include "pc/pic/ports.h"
#include "pc/uart/uart.h"

namespace pc::test {

class InterruptMachine : public ::testing::Test {
  protected:
    void SetUp() override {
        memory::Clear();
        io::UnmapAll();
        cpu::Reset();
        pic::Reset();
    }
    // Leaves no request behind for the next test: lines low, controllers reset, nothing
    // mapped, the table cleared.
    void TearDown() override {
        uart::RemoveAll();
        pic::Reset();
        io::UnmapAll();
        cpu::Reset();
    }
};

using pic::kMasterCommand;
using pic::kMasterMask;
using pic::kSlaveCommand;
using pic::kSlaveMask;
inline constexpr std::uint8_t kEoi = pic::kEndOfInterrupt;

}  // namespace pc::test
