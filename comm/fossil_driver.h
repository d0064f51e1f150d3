// The FOSSIL layer: a port through a resident FOSSIL driver (the published interface,
// revision 5, on interrupt 14h). It keeps no buffers of its own: every read, write and
// status request is one driver call, and the PortRecord holds the port number, the line
// format, the last status bytes, the flow settings and the hooks.
#pragma once

#include <cstdint>

#include "comm/port.h"

namespace comm {

// The layer's start-up: its operations in DeviceOps (the UART layer, started after it, then
// takes the table over).
void InitialiseFossilDriver();
// Puts the FOSSIL operations into DeviceOps slots 0..28.
void UseFossilDriver();

// Bytes of the driver information block the layer asks for (1Bh), filled with FFh first.
inline constexpr std::uint16_t kFossilInfoBytes = 21;

// The layer's operations, as DeviceOps holds them.
namespace fossil {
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
}  // namespace fossil

}  // namespace comm
