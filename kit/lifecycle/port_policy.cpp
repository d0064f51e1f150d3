#include "kit/lifecycle/port_policy.h"

#include <string>

#include "comm/fossil_driver.h"
#include "comm/modem.h"
#include "comm/port.h"
#include "comm/port_io.h"
#include "comm/uart_driver.h"
#include "kit/lifecycle/door_state.h"
#include "kit/lifecycle/exit_handler.h"
#include "kit/lifecycle/startup_notes.h"
#include "pc/machine/machine.h"
#include "pc/runtime/hex.h"

namespace kit {
namespace {

constexpr std::uint8_t kCommTypeFossil = 3;
constexpr std::uint16_t kStopLevel = 4000;
constexpr std::uint16_t kResumeLevel = 500;
constexpr std::uint16_t kRtsCtsFlow = 0x02 | 0x08;  // RTS is a receive flow line; CTS gates sending
constexpr std::uint8_t kFifoTrigger = 8;
constexpr std::uint16_t kDrainTicks = 10;

[[noreturn]] void FailedToOpen(std::uint16_t status) {
    FatalStartError("Failed to open port...", static_cast<std::uint8_t>(status & 0xFF));
}

std::string ExitCodeOf(std::uint16_t status) {
    return std::to_string(status & 0xFF);
}

std::string Hex(std::uint16_t value) {
    return pc::HexDigits(value, 3) + "h";
}

}  // namespace

DoorPortChoice ChooseDoorPort(const DropFileRecord& drop, const HostConfigRecord& config) {
    DoorPortChoice c;
    c.fossil = pc::Get(drop, drop::CommType) == kCommTypeFossil;
    c.comPort = pc::Get(drop, drop::ComPort);
    c.irq = pc::Get(config, config::PortIrq);
    c.base = pc::Get(config, config::PortBase);
    c.customResources = !c.fossil && c.irq != 0 && c.base != 0;
    // A COM port outside 1..8, or an IRQ outside 2..15 for a port at a non-standard address,
    // names no port the kit can drive: the open fails as for a bad argument.
    if (c.comPort < 1 || c.comPort > 8)
        c.failStatus = comm::status::kBadArgument;
    else if (c.customResources && (c.irq < 2 || c.irq > 15))
        c.failStatus = comm::status::kBadArgument;
    return c;
}

void NoteDoorPort(const DoorPortChoice& c, std::string_view lineSetting) {
    const std::string ends = ": the door ends with exit code " + ExitCodeOf(c.failStatus);
    const std::string comPort = std::to_string(c.comPort);
    if (c.comPort < 1 || c.comPort > 8)
        return NoteProblem("port: ComPort = " + comPort + " is outside 1..8" + ends);
    if (c.fossil) {
        const std::string com = "COM" + comPort;
        if (!pc::machine::FossilServes(c.comPort - 1))
            return NoteProblem("port: CommType = 3 asks for a FOSSIL driver, and none serves " +
                               com + " (TAVRIN_FOSSIL): the door ends with exit code " +
                               ExitCodeOf(comm::status::kNoFossil));
        Note("port: " + com + " (ComPort = " + comPort + "), through the FOSSIL driver");
        if (lineSetting.empty())
            NoteProblem("line: " + com + " has no line (TAVRIN_" + com +
                        " is not set): the driver serves it without a carrier");
        else
            Note("line: TAVRIN_" + com + "=" + std::string(lineSetting));
        return;
    }
    if (c.failStatus != 0)
        return NoteProblem("port: PortIrq = " + std::to_string(c.irq) +
                           " is outside 2..15 for the port at PortBase " + Hex(c.base) + ends);
    const std::string com = "COM" + comPort;
    const std::uint16_t base = c.customResources ? c.base : comm::ComBase[c.comPort - 1];
    Note("port: " + com + " (ComPort = " + comPort + "), UART driver at " + Hex(base) +
         (c.customResources ? ", IRQ " + std::to_string(c.irq) + " (PortBase, PortIrq)" : ""));
    if (lineSetting.empty())
        NoteProblem("line: " + com + " has no line (TAVRIN_" + com +
                    " is not set): the open finds no UART, exit code " +
                    ExitCodeOf(comm::status::kNoUart));
    else
        Note("line: TAVRIN_" + com + "=" + std::string(lineSetting));
}

void OpenDoorPort() {
    Door.Port = nullptr;
    const DoorPortChoice choice = ChooseDoorPort(Door.Drop, Door.HostConfig);
    NoteDoorPort(choice, pc::machine::ComLineSetting(choice.comPort - 1));
    Door.DirectUart = !choice.fossil;
    if (Door.DirectUart)
        comm::UseUartDriver();
    else
        comm::UseFossilDriver();
    if (choice.failStatus != 0) FailedToOpen(choice.failStatus);
    const auto comIndex = static_cast<std::uint8_t>(choice.comPort - 1);
    // The FOSSIL driver has the port's resources and FIFO as it set them up itself.
    if (choice.customResources)
        comm::Ops.SetPortResources(comIndex, choice.base, choice.irq,
                                   Door.IrqVectorTable[choice.irq - 2]);

    const std::uint16_t portBase = comm::ComBase[comIndex];
    bool fifoWasOn = true;
    if (Door.DirectUart) {
        comm::ProbeUartType(portBase, false);
        fifoWasOn = comm::FifoEnabled(portBase);
    }

    comm::Ops.OpenPort(Door.Port, comIndex, Door.InBufferSize, Door.OutBufferSize);
    if (comm::AsyncStatus != 0) FailedToOpen(comm::AsyncStatus);
    // The FIFO goes on only once the port is open: the open saves the chip as the host left it
    // for the close to put back, and its own probes would set the trigger to 14.
    if (!fifoWasOn) comm::SetFifo(portBase, true, kFifoTrigger);
    if (Door.CarrierCheck && !comm::CarrierDetect(Door.Port)) FatalStartError("No carrier...", 99);

    // Over FOSSIL every character is sent with the driver's transmit-with-wait, and its output
    // free count is taken as one byte short.
    if (!Door.DirectUart)
        comm::SetPortOptions(Door.Port,
                             comm::option::kFossilTransmitWait | comm::option::kFossilFreeCountLow);
    comm::SetDtr(Door.Port, true);
    comm::SetRts(Door.Port, true);
    comm::EnableHardwareFlow(Door.Port, kStopLevel, kResumeLevel, kRtsCtsFlow);
    comm::CreateModem(Door.Modem, Door.Port);
    // Closing must not drop DTR and RTS: the host finds the line as it left it.
    if (comm::PortOptionsSet(Door.Port, comm::option::kDropLinesOnClose))
        comm::ClearPortOptions(Door.Port, comm::option::kDropLinesOnClose);
}

void CloseDoorPort() {
    // Without the carrier check the line's carrier says nothing about the caller: what is
    // still queued goes out as to a caller who is there.
    const bool callerThere = comm::CarrierDetect(Door.Port) || !Door.CarrierCheck;
    if (callerThere && !comm::TransmitterEmpty(Door.Port))
        comm::DrainOutput(Door.Port, kDrainTicks);
    comm::PurgeInput(Door.Port);
    comm::Ops.ClosePort(Door.Port);
    Door.CarrierCheck = false;
    comm::FreeModem(Door.Modem);
}

bool PortCanWrite() {
    return comm::Ops.CanWrite(Door.Port);
}
void PortWriteChar(std::uint8_t byte) {
    comm::Ops.WriteChar(Door.Port, byte);
}
void PortPurgeInput() {
    comm::PurgeInput(Door.Port);
}
void PortPurgeOutput() {
    comm::PurgeOutput(Door.Port);
}

}  // namespace kit
