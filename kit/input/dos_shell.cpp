#include "kit/input/dos_shell.h"

#include "kit/lifecycle/door_state.h"
#include "kit/output/output.h"
#include "shell/dos_shell.h"
#include "shell/environment.h"

namespace kit {

void ShellToDos() {
    WriteText("SysOp has left the building...");
    shell::PutEnv("PROMPT=Type \"EXIT\" to return to TAVRiN Version 2.67$_$p$g");
    // The port policy: a FOSSIL driver keeps its own state, and its port is not the UART's
    // to save (its operations would do nothing anyway).
    comm::PortRecord* port = Door.DirectUart ? Door.Port : nullptr;
    shell::RunCommand(Text(), port, Door.LocalMode);  // a failing shell is not reported
    FlushAll();
    WriteText("Thnx for waiting.");
}

}  // namespace kit
