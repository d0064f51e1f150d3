// Running a command processor or one command line from inside the door, the caller's port
// taken off its interrupt meanwhile.
#pragma once

#include <cstdint>

#include "comm/port.h"
#include "pc/runtime/lenstring.h"

namespace shell {

using pc::Text;

// The UART state saved across a shell.
extern comm::UartSaveArea ShellUartSave;

// Nothing in local mode (or without a port); otherwise the UART's state saved and its
// interrupt detached with the vector put back, and afterwards the state written back and the
// interrupt attached with the vector hooked again. A FOSSIL port's operations do nothing.
void SuspendPortForShell(comm::PortRecord* port, bool localMode);
void ResumePortAfterShell(comm::PortRecord* port, bool localMode);

// An empty command starts an interactive command processor; any other runs "/C command".
// The result is SwapExec's; the port is resumed whatever it is.
std::uint16_t RunCommand(const Text& command, comm::PortRecord* port, bool localMode);

}  // namespace shell
