#include "kit/lifecycle/port_policy.h"

#include "kit/lifecycle/door_state.h"
#include "kit/lifecycle/exit_handler.h"

namespace kit {
namespace {

// The comm stack's result codes for an open that finds no device.
constexpr std::uint16_t kNoFossilDriver = 2950;
constexpr std::uint16_t kNoUart = 8906;

}  // namespace

// This machine has no serial ports yet, so there is never a port to open: the open fails as
// it does on a PC without the device (a FOSSIL call nobody answers, or no UART at the COM
// port's address), and nothing below ever sees an open port.
void OpenDoorPort() {
    Door.Port = nullptr;
    Door.DirectUart = pc::Get(Door.Drop, drop::CommType) != 3;
    const std::uint16_t status = Door.DirectUart ? kNoUart : kNoFossilDriver;
    FatalStartError("Failed to open port...", static_cast<std::uint8_t>(status & 0xFF));
}

void CloseDoorPort() { Door.CarrierCheck = false; }

bool PortCarrierDetect() { return Door.Port != nullptr; }
bool PortCanWrite() { return Door.Port != nullptr; }
void PortWriteChar(std::uint8_t) {}
void PortPurgeInput() {}
void PortPurgeOutput() {}

}  // namespace kit
