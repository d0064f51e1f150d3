// A program on the emulated machine that waits for bytes on COM1 and sends each one back,
// through the comm stack and the UART's interrupt handler, as the door takes a caller's keys:
// nothing there, the time slice goes back (the machine waits); a byte there, it is read and
// echoed at once. Ends when the caller hangs up. For the whole-program figures of door_bench:
// the latency of one key, and what waiting for one costs.
//
//   TAVRIN_COM1=fd:N echo_program
#include <cstdint>

#include "bench/caller_port.h"
#include "comm/port.h"
#include "comm/port_io.h"
#include "comm/uart_driver.h"
#include "pc/machine/machine.h"
#include "pc/runtime/program.h"
#include "pc/scheduler/scheduler.h"

namespace {

void Echo() {
    comm::PortRecord* port = bench::OpenCallersPort();
    if (port == nullptr) pc::runtime::Halt(comm::AsyncStatus & 0xFF);
    while (comm::CarrierDetect(port)) {
        if (!comm::Ops.InputAvailable(port)) {
            pc::scheduler::Idle();
            continue;
        }
        std::uint8_t c = 0;
        comm::Ops.ReadChar(port, c);
        while (!comm::Ops.CanWrite(port)) pc::scheduler::Idle();
        comm::Ops.WriteChar(port, c);
    }
    comm::Ops.ClosePort(port);
}

}  // namespace

int main(int argc, char** argv) {
    return pc::machine::RunProgram(argc, argv, Echo);
}
