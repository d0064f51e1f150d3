#include "kit/lifecycle/port_policy.h"

#include "comm/fossil_driver.h"
#include "comm/modem.h"
#include "comm/port.h"
#include "comm/port_io.h"
#include "comm/uart_driver.h"
#include "kit/lifecycle/door_state.h"
#include "kit/lifecycle/exit_handler.h"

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

}  // namespace

void OpenDoorPort() {
    Door.Port = nullptr;
    Door.DirectUart = pc::Get(Door.Drop, drop::CommType) != kCommTypeFossil;
    if (Door.DirectUart)
        comm::UseUartDriver();
    else
        comm::UseFossilDriver();

    // A COM port outside 1..8, or an IRQ outside 2..15 for a port at a non-standard address,
    // names no port the kit can drive: the open fails as for a bad argument.
    const std::uint8_t comPort = pc::Get(Door.Drop, drop::ComPort);
    if (comPort < 1 || comPort > 8) FailedToOpen(comm::status::kBadArgument);
    const auto comIndex = static_cast<std::uint8_t>(comPort - 1);

    // The FOSSIL driver has the port's resources and FIFO as it set them up itself.
    const std::uint8_t irq = pc::Get(Door.HostConfig, config::PortIrq);
    const std::uint16_t base = pc::Get(Door.HostConfig, config::PortBase);
    if (irq != 0 && base != 0 && Door.DirectUart) {
        if (irq < 2 || irq > 15) FailedToOpen(comm::status::kBadArgument);
        comm::Ops.SetPortResources(comIndex, base, irq, Door.IrqVectorTable[irq - 2]);
    }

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
    if (Door.CarrierCheck && !comm::CarrierDetect(Door.Port))
        FatalStartError("No carrier...", 99);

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

bool PortCanWrite() { return comm::Ops.CanWrite(Door.Port); }
void PortWriteChar(std::uint8_t byte) { comm::Ops.WriteChar(Door.Port, byte); }
void PortPurgeInput() { comm::PurgeInput(Door.Port); }
void PortPurgeOutput() { comm::PurgeOutput(Door.Port); }

}  // namespace kit
