// Register models of the PC's serial chips: the 8250B (no scratch register), the 8250A and
// 16450 (scratch register, no FIFO), the 16550 (a FIFO that does not work) and the 16550A
// (a working 16-byte FIFO with trigger levels), after the National Semiconductor data
// sheets. Each sits at a base address in the I/O space, drives one IRQ line (gated by OUT2)
// and talks to a line endpoint on its serial side.
#pragma once

#include <cstdint>
#include <string_view>

#include "pc/line/line.h"

namespace pc::uart {

enum class Type : std::uint8_t { k8250B, k16450, k16550, k16550A };

struct TypeInfo {
    std::string_view name;
    bool scratch;    // has the scratch register
    bool fifo;       // FIFO control register answers (IIR bits 6-7)
    bool fifoWorks;  // the FIFO actually buffers
};
const TypeInfo& Describe(Type type);
// "8250B", "16450", "16550", "16550A"; false for another name.
bool ParseType(std::string_view name, Type& type);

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

struct Uart;

// Puts a UART at `base` with its interrupt on `irq`, its serial side on `line` (an empty
// line: nothing attached, no carrier). The UART owns the line from then on. The chip starts
// as the BBS host leaves it for a door: DTR and RTS raised, 8 data bits, no parity, one stop
// bit, divisor 1, interrupts off. Null (and the line destroyed) when eight UARTs are
// installed already, the ports overlap another UART's or run past FFFFh, or `irq` is not
// 0..15.
Uart* Install(std::uint16_t base, int irq, Type type, line::Line line);
// Takes every UART out of the I/O space and destroys their lines.
void RemoveAll();

// Moves bytes between every UART and its line, follows the line's modem status and updates
// the interrupt lines. The machine calls it after it waited and whenever a line became ready.
void Service();
// Flushes every line's buffered output (the machine is about to wait).
void FlushLines();
// The descriptors of every line, for the machine's idle; returns how many were filled.
int WaitFds(pollfd* fds, int max);
// Hands poll results back to the lines they came from (the same order as WaitFds gave).
void Ready(const pollfd* fds, int n);

// For tests: a byte that arrived on the wire now, past the line's own pacing, so that a full
// receive buffer overruns as on a real chip.
void InjectReceived(Uart* uart, line::RxByte byte);

}  // namespace pc::uart
