// The UART layer: drives an 8250, 16450 or 16550 directly through its registers, hooks the
// port's IRQ through the two 8259s and services it, and keeps received and outgoing bytes in
// the two rings of the PortRecord.
#pragma once

#include <cstdint>

#include "comm/port.h"

namespace comm {

// What ProbeUartType finds.
namespace uarttype {
inline constexpr std::uint8_t kNone = 0;
inline constexpr std::uint8_t k8250B = 1;   // no scratch register
inline constexpr std::uint8_t k16450 = 2;   // 8250A or 16450: scratch register, no FIFO
inline constexpr std::uint8_t k16550 = 3;   // a FIFO that does not work
inline constexpr std::uint8_t k16550A = 4;  // a working FIFO
}  // namespace uarttype
inline constexpr const char* kUartTypeNames[5] = {"No UART", "8250B", "8250A/16450", "16550",
                                                  "16550A"};

// The layer's start-up: its eight interrupt slots cleared and their entries built, its exit
// step joined, its operations in DeviceOps and in the second write entry (slot 29).
void InitialiseUartDriver();
// Puts the UART operations into DeviceOps slots 0..28.
void UseUartDriver();

// Routines on a bare base address, for use before a port is opened.
bool UartRegistersPlausible(std::uint16_t base);
bool UartIerWritable(std::uint16_t base);
std::uint8_t ProbeUartType(std::uint16_t base, bool fullTest);
bool FifoEnabled(std::uint16_t base);
void SetFifo(std::uint16_t base, bool on, std::uint8_t triggerLevel);
// Whether the machine is a PS/2 class machine (for the COM3/COM4 resources).
bool IsPs2Machine();

// The layer's operations, as DeviceOps holds them.
namespace uart {
void OpenPortWithLine(PortRecord*& port, std::uint8_t comIndex, std::int32_t baud,
                      std::uint8_t parity, std::uint8_t dataBits, std::uint8_t stopBits,
                      std::uint16_t inSize, std::uint16_t outSize, std::uint16_t options);
void OpenPort(PortRecord*& port, std::uint8_t comIndex, std::uint16_t inSize,
              std::uint16_t outSize);
void ClosePort(PortRecord*& port);
void SetLineFormat(PortRecord* port, std::int32_t baud, std::uint8_t parity, std::uint8_t dataBits,
                   std::uint8_t stopBits);
void GetLineFormat(PortRecord* port, std::int32_t& baud, std::uint8_t& parity,
                   std::uint8_t& dataBits, std::uint8_t& stopBits, bool fromHardware);
void SetModemControl(PortRecord* port, bool dtr, bool rts);
void GetModemControl(PortRecord* port, bool& dtr, bool& rts);
void ReadChar(PortRecord* port, std::uint8_t& c);
void PeekBufferedChar(PortRecord* port, std::uint8_t& c, std::uint16_t position);
void WriteChar(PortRecord* port, std::uint8_t c);
void KickTransmitter(PortRecord* port);
bool InputAvailable(PortRecord* port);
bool CanWrite(PortRecord* port);
void SendLineBreak(PortRecord* port);
void AttachInterrupt(PortRecord* port, bool hookVector);
void DetachInterrupt(PortRecord* port, bool restoreVector);
void SaveUartState(PortRecord* port, UartSaveArea& area);
void RestoreUartState(PortRecord* port, const UartSaveArea& area);
std::uint8_t ReadLineStatus(PortRecord* port);
std::uint8_t ReadModemStatus(PortRecord* port);
void SetHardwareFlow(PortRecord* port, bool enable, std::uint16_t stopLevel,
                     std::uint16_t resumeLevel, std::uint16_t flowOptions);
std::uint8_t QueryHardwareFlow(PortRecord* port);
void SetSoftwareFlow(PortRecord* port, bool enable, std::uint16_t stopLevel,
                     std::uint16_t resumeLevel, std::uint16_t flowOptions);
std::uint8_t QuerySoftwareFlow(PortRecord* port);
void SetFlowChars(PortRecord* port, std::uint8_t xonChar, std::uint8_t xoffChar, bool release);
void QueryBufferCounts(PortRecord* port, std::uint16_t& inFree, std::uint16_t& outFree,
                       std::uint16_t& inUsed, std::uint16_t& outUsed);
void DiscardBuffers(PortRecord* port, bool input, bool output);
void SetPortResources(std::uint8_t comIndex, std::uint16_t baseAddress, std::uint8_t irq,
                      std::uint8_t vector);

// Sends the next queued byte unless flow control holds it (also run by the interrupt
// handler).
void TransmitNext(PortRecord* port);
// Waits for the transmit holding register and writes one byte past the ring.
void SendDirect(PortRecord* port, std::uint8_t c);
}  // namespace uart

// Hardware flow options of SetHardwareFlow.
namespace hwflow {
inline constexpr std::uint16_t kDtrReceive = 0x01;
inline constexpr std::uint16_t kRtsReceive = 0x02;
inline constexpr std::uint16_t kSendWaitsDsr = 0x04;
inline constexpr std::uint16_t kSendWaitsCts = 0x08;
inline constexpr std::uint16_t kDtrLowFlows = 0x10;
inline constexpr std::uint16_t kRtsLowFlows = 0x20;
inline constexpr std::uint16_t kDsrLowSends = 0x40;
inline constexpr std::uint16_t kCtsLowSends = 0x80;
}  // namespace hwflow

// Software flow options of SetSoftwareFlow (and SwFlowMode).
namespace swflow {
inline constexpr std::uint16_t kSendXoff = 0x01;  // XOFF/XON to the remote as input fills
inline constexpr std::uint16_t kObeyXoff = 0x02;  // XOFF/XON from the remote hold sending
}  // namespace swflow

}  // namespace comm
