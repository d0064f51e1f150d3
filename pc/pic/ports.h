// The I/O ports of the PC/AT's two 8259A interrupt controllers and the commands a driver
// sends them (Intel 8259A data sheet): what the model (pic.h) answers and a driver programs.
#pragma once

#include <cstdint>

namespace pc::pic {

inline constexpr std::uint16_t kMasterCommand = 0x20;  // ICW1, OCW2, OCW3; reads IRR or ISR
inline constexpr std::uint16_t kMasterMask = 0x21;     // ICW2..ICW4, OCW1; reads IMR
inline constexpr std::uint16_t kSlaveCommand = 0xA0;
inline constexpr std::uint16_t kSlaveMask = 0xA1;

// OCW2: the non-specific end of interrupt.
inline constexpr std::uint8_t kEndOfInterrupt = 0x20;
// The slave is cascaded on the master's IRQ 2; IRQ 8..15 are the slave's.
inline constexpr int kCascadeIrq = 2;
inline constexpr std::uint8_t kCascadeBit = 1 << kCascadeIrq;
inline constexpr int kFirstSlaveIrq = 8;

}  // namespace pc::pic
