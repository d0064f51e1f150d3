// The kit's policy for the caller's port: which driver and resources, what to check before
// the door may go on, and how the port is left for the host at the end.
#pragma once

#include <cstdint>
#include <string_view>

#include "comm/port_io.h"
#include "kit/lifecycle/door_state.h"

namespace kit {

// Which port and driver the host's records ask for, and the comm status the open ends with
// when they name no port the kit can drive.
struct DoorPortChoice {
    bool fossil = false;           // CommType 3
    std::uint8_t comPort = 0;      // ComPort as the drop file gives it
    bool customResources = false;  // PortIrq and PortBase both set, for the UART driver
    std::uint8_t irq = 0;          // PortIrq
    std::uint16_t base = 0;        // PortBase
    std::uint16_t failStatus = 0;  // 0: the records name a port
};
DoorPortChoice ChooseDoorPort(const DropFileRecord& drop, const HostConfigRecord& config);
// The start-up notes of the choice, and of the line the machine has behind the port (its
// TAVRIN_COMn setting, empty for none).
void NoteDoorPort(const DoorPortChoice& choice, std::string_view lineSetting);

// Opens the caller's port or ends the program through FatalStartError.
void OpenDoorPort();
// The closing steps of the exit handler: drain while the caller is there, purge, close
// without dropping the line.
void CloseDoorPort();

// The open port's operations as the output core and key input use them.
inline bool PortCarrierDetect() {
    return comm::CarrierDetect(Door.Port);
}
bool PortCanWrite();
void PortWriteChar(std::uint8_t byte);
void PortPurgeInput();
void PortPurgeOutput();

}  // namespace kit
