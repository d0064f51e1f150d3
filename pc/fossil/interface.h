// The FOSSIL interface (revision 5): a resident serial driver reached through interrupt 14h,
// the function number in AH and the port in DX (0 = COM1). What a program and a driver agree
// on: the function numbers, the 00h line settings byte, the status bits, the flow control
// bits and the layout of the driver information block.
#pragma once

#include <cstdint>

namespace pc::fossil {

inline constexpr std::uint8_t kVector = 0x14;
// What 04h answers in AX when the driver serves the port.
inline constexpr std::uint16_t kSignature = 0x1954;
inline constexpr std::uint8_t kRevision = 5;

namespace fn {
inline constexpr std::uint8_t kSetRate = 0x00;         // AL line settings; AX status
inline constexpr std::uint8_t kTransmitWait = 0x01;    // AL byte; AX status
inline constexpr std::uint8_t kReceiveWait = 0x02;     // AH 0, AL byte (or a time-out)
inline constexpr std::uint8_t kStatus = 0x03;          // AX status
inline constexpr std::uint8_t kInitialise = 0x04;      // AX 1954h, BL last function, BH 5
inline constexpr std::uint8_t kDeinitialise = 0x05;    //
inline constexpr std::uint8_t kSetDtr = 0x06;          // AL 1 raise, 0 lower
inline constexpr std::uint8_t kPurgeOutput = 0x09;     //
inline constexpr std::uint8_t kPurgeInput = 0x0A;      //
inline constexpr std::uint8_t kTransmitNoWait = 0x0B;  // AL byte; AX 1 taken, 0 not
inline constexpr std::uint8_t kPeek = 0x0C;            // AX 00xxh, or FFFFh when none
inline constexpr std::uint8_t kFlowControl = 0x0F;     // AL flow bits
inline constexpr std::uint8_t kDriverInfo = 0x1B;      // CX size, ES:DI block; AX bytes
}  // namespace fn

// The 00h byte: rate in bits 7-5, parity in bits 4-3, stop bits in bit 2, data bits - 5 in
// bits 1-0. Rates 19200 and 38400 take the codes the serial BIOS gives 110 and 150 bit/s.
namespace settings {
inline constexpr int kRateShift = 5;
inline constexpr std::uint8_t kRateMask = 0xE0;
inline constexpr int kParityShift = 3;
inline constexpr std::uint8_t kParityOdd = 1;
inline constexpr std::uint8_t kParityEven = 3;
inline constexpr std::uint8_t kTwoStopBits = 0x04;
inline constexpr std::uint8_t kDataBitsMask = 0x03;
inline constexpr std::int32_t kRates[8] = {19200, 38400, 300, 600, 1200, 2400, 4800, 9600};
}  // namespace settings

// AH of a status answer (00h, 01h, 03h).
namespace linestatus {
inline constexpr std::uint8_t kDataReady = 0x01;  // a byte in the input buffer
inline constexpr std::uint8_t kOverrun = 0x02;    // the input buffer overran
inline constexpr std::uint8_t kParity = 0x04;
inline constexpr std::uint8_t kFraming = 0x08;
inline constexpr std::uint8_t kBreak = 0x10;
inline constexpr std::uint8_t kRoomToSend = 0x20;  // the output buffer is not full
inline constexpr std::uint8_t kOutputEmpty = 0x40;
// 02h gave up: the serial BIOS's time-out bit, with bits 0-2 set.
inline constexpr std::uint8_t kTimedOut = 0x87;
inline constexpr std::uint8_t kTimedOutMask = 0x07;
}  // namespace linestatus

// AL of a status answer: the modem status inputs; bit 3 is always set.
namespace modemstatus {
inline constexpr std::uint8_t kAlwaysSet = 0x08;
inline constexpr std::uint8_t kCts = 0x10;
inline constexpr std::uint8_t kDsr = 0x20;
inline constexpr std::uint8_t kRi = 0x40;
inline constexpr std::uint8_t kDcd = 0x80;
}  // namespace modemstatus

// AL of 0Fh.
namespace flow {
inline constexpr std::uint8_t kObeyXoff = 0x01;  // XON/XOFF from the remote hold sending
inline constexpr std::uint8_t kCtsRts = 0x02;    // CTS gates sending, RTS holds the remote
inline constexpr std::uint8_t kSendXoff = 0x08;  // XOFF/XON to the remote as input fills
inline constexpr std::uint8_t kXon = 0x11;
inline constexpr std::uint8_t kXoff = 0x13;
}  // namespace flow

// The driver information block of 1Bh: little-endian words at these offsets.
namespace info {
inline constexpr std::uint16_t kBytes = 19;  // the whole block
inline constexpr std::uint16_t kSize = 0;    // word: the block's size
inline constexpr std::uint16_t kSpec = 2;    // byte: the interface revision
inline constexpr std::uint16_t kDriverRevision = 3;
inline constexpr std::uint16_t kIdOffset = 4;  // far pointer to an ASCIZ name
inline constexpr std::uint16_t kIdSegment = 6;
inline constexpr std::uint16_t kInSize = 8;
inline constexpr std::uint16_t kInFree = 10;
inline constexpr std::uint16_t kOutSize = 12;
inline constexpr std::uint16_t kOutFree = 14;
inline constexpr std::uint16_t kScreenWidth = 16;
inline constexpr std::uint16_t kScreenHeight = 17;
inline constexpr std::uint16_t kRate = 18;  // the 00h byte as last set
}  // namespace info

}  // namespace pc::fossil
