// The kit's policy for the caller's port: which driver and resources, what to check before
// the door may go on, and how the port is left for the host at the end.
#pragma once

#include <cstdint>

#include "comm/port_io.h"
#include "kit/lifecycle/door_state.h"

namespace kit {

// Opens the caller's port or ends the program through FatalStartError.
void OpenDoorPort();
// The closing steps of the exit handler: drain while the caller is there, purge, close
// without dropping the line.
void CloseDoorPort();

// The open port's operations as the output core and key input use them.
inline bool PortCarrierDetect() { return comm::CarrierDetect(Door.Port); }
bool PortCanWrite();
void PortWriteChar(std::uint8_t byte);
void PortPurgeInput();
void PortPurgeOutput();

}  // namespace kit
