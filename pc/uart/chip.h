// The PC's 8250-family serial chips, after the National Semiconductor 8250/16450/16550 data
// sheets: their types, and their registers and bits, as the register model (uart.h)
// implements them and a driver programs them.
#pragma once

#include <cstdint>

namespace pc::uart {

enum class Type : std::uint8_t { k8250B, k16450, k16550, k16550A };

// Register offsets from the base address.
namespace reg {
inline constexpr std::uint16_t kData = 0;  // RBR / THR; DLL while the divisor latch is open
inline constexpr std::uint16_t kIer = 1;   // DLM while the divisor latch is open
inline constexpr std::uint16_t kIir = 2;   // read; FCR on write
inline constexpr std::uint16_t kLcr = 3;
inline constexpr std::uint16_t kMcr = 4;
inline constexpr std::uint16_t kLsr = 5;
inline constexpr std::uint16_t kMsr = 6;
inline constexpr std::uint16_t kScratch = 7;
}  // namespace reg

namespace ier {
inline constexpr std::uint8_t kReceivedData = 0x01;
inline constexpr std::uint8_t kTransmitEmpty = 0x02;
inline constexpr std::uint8_t kLineStatus = 0x04;
inline constexpr std::uint8_t kModemStatus = 0x08;
inline constexpr std::uint8_t kAll = 0x0F;  // bits 4-7 do not exist and read 0
}  // namespace ier

namespace iir {
inline constexpr std::uint8_t kNonePending = 0x01;
inline constexpr std::uint8_t kModemStatus = 0x00;
inline constexpr std::uint8_t kTransmitEmpty = 0x02;
inline constexpr std::uint8_t kReceivedData = 0x04;
inline constexpr std::uint8_t kLineStatus = 0x06;
inline constexpr std::uint8_t kCharacterTimeout = 0x0C;
inline constexpr std::uint8_t kFifoEnabled = 0xC0;
inline constexpr std::uint8_t kFifoUnusable = 0x80;  // the 16550's FIFO: enabled, not working
}  // namespace iir

namespace fcr {
inline constexpr std::uint8_t kEnable = 0x01;
inline constexpr std::uint8_t kClearReceive = 0x02;
inline constexpr std::uint8_t kClearTransmit = 0x04;
inline constexpr std::uint8_t kTriggerMask = 0xC0;  // 1, 4, 8, 14 bytes
inline constexpr std::uint8_t kTrigger1 = 0x00;
inline constexpr std::uint8_t kTrigger4 = 0x40;
inline constexpr std::uint8_t kTrigger8 = 0x80;
inline constexpr std::uint8_t kTrigger14 = 0xC0;
}  // namespace fcr

namespace lcr {
inline constexpr std::uint8_t kEightDataBits = 0x03;
inline constexpr std::uint8_t kBreak = 0x40;
inline constexpr std::uint8_t kDivisorLatch = 0x80;
}  // namespace lcr

namespace mcr {
inline constexpr std::uint8_t kDtr = 0x01;
inline constexpr std::uint8_t kRts = 0x02;
inline constexpr std::uint8_t kOut1 = 0x04;
inline constexpr std::uint8_t kOut2 = 0x08;  // gates the interrupt line on a PC
inline constexpr std::uint8_t kLoop = 0x10;
inline constexpr std::uint8_t kAll = 0x1F;  // bits 5-7 do not exist and read 0
}  // namespace mcr

namespace lsr {
inline constexpr std::uint8_t kDataReady = 0x01;
inline constexpr std::uint8_t kOverrun = 0x02;
inline constexpr std::uint8_t kParity = 0x04;
inline constexpr std::uint8_t kFraming = 0x08;
inline constexpr std::uint8_t kBreak = 0x10;
inline constexpr std::uint8_t kTransmitHoldingEmpty = 0x20;
inline constexpr std::uint8_t kTransmitterEmpty = 0x40;
inline constexpr std::uint8_t kFifoError = 0x80;
inline constexpr std::uint8_t kErrors = kOverrun | kParity | kFraming | kBreak;
}  // namespace lsr

namespace msr {
inline constexpr std::uint8_t kDeltaCts = 0x01;
inline constexpr std::uint8_t kDeltaDsr = 0x02;
inline constexpr std::uint8_t kTrailingRi = 0x04;
inline constexpr std::uint8_t kDeltaDcd = 0x08;
inline constexpr std::uint8_t kCts = 0x10;
inline constexpr std::uint8_t kDsr = 0x20;
inline constexpr std::uint8_t kRi = 0x40;
inline constexpr std::uint8_t kDcd = 0x80;
inline constexpr std::uint8_t kDeltas = 0x0F;
inline constexpr std::uint8_t kInputs = 0xF0;
}  // namespace msr

}  // namespace pc::uart
