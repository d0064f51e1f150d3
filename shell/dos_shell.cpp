#include "shell/dos_shell.h"

#include "shell/swap_exec.h"

namespace shell {

comm::UartSaveArea ShellUartSave;

void SuspendPortForShell(comm::PortRecord* port, bool localMode) {
    if (localMode || port == nullptr) return;
    comm::Ops.SaveUartState(port, ShellUartSave);
    comm::Ops.DetachInterrupt(port, true);
}

void ResumePortAfterShell(comm::PortRecord* port, bool localMode) {
    if (localMode || port == nullptr) return;
    comm::Ops.RestoreUartState(port, ShellUartSave);
    comm::Ops.AttachInterrupt(port, true);
}

std::uint16_t RunCommand(const Text& command, comm::PortRecord* port, bool localMode) {
    SuspendPortForShell(port, localMode);
    Text parameters;
    if (!command.empty()) {
        parameters = "/C ";
        parameters += command.view();
    }
    const std::uint16_t result = SwapExec(Text(), parameters, swapto::kAll, true, true);
    ResumePortAfterShell(port, localMode);
    return result;
}

}  // namespace shell
