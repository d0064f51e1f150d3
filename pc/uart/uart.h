// Register models of the PC's serial chips: the 8250B (no scratch register), the 8250A and
// 16450 (scratch register, no FIFO), the 16550 (a FIFO that does not work) and the 16550A
// (a working 16-byte FIFO with trigger levels), after the National Semiconductor data
// sheets. Each sits at a base address in the I/O space, drives one IRQ line (gated by OUT2)
// and talks to a line endpoint on its serial side.
#pragma once

#include <cstdint>
#include <string_view>

#include "pc/line/line.h"
#include "pc/uart/chip.h"

namespace pc::uart {

struct TypeInfo {
    std::string_view name;
    bool scratch;    // has the scratch register
    bool fifo;       // FIFO control register answers (IIR bits 6-7)
    bool fifoWorks;  // the FIFO actually buffers
};
const TypeInfo& Describe(Type type);
// "8250B", "16450", "16550", "16550A"; false for another name.
bool ParseType(std::string_view name, Type& type);

struct Uart;

// Puts a UART at `base` with its interrupt on `irq`, its serial side on `line` (an empty
// line: nothing attached, no carrier). The UART owns the line from then on. The chip starts
// as the BBS host leaves it for a door: DTR and RTS raised, 8 data bits, no parity, one stop
// bit, divisor 1, interrupts off. Null (and the line destroyed) when eight UARTs are
// installed already, the ports overlap another UART's or run past FFFFh, or `irq` is not
// 0..15.
Uart* Install(std::uint16_t base, int irq, Type type, line::Line line);
// Takes every UART out of the I/O space and destroys their lines.
void RemoveAll();

// Moves bytes between every UART and its line, follows the line's modem status and updates
// the interrupt lines. The machine calls it after it waited and whenever a line became ready.
void Service();
// Service for a time when nobody reads the chips (the program is away in a DOS shell): bytes
// arrive as fast as the lines bring them, as on a wire; what a receive buffer has no room for
// is lost with an overrun, as on a chip whose interrupt is off.
void ServiceUnread();
// Flushes every line's buffered output (the machine is about to wait).
void FlushLines();
// The descriptors of every line, for the machine's idle; returns how many were filled.
int WaitFds(pollfd* fds, int max);
// Hands poll results back to the lines they came from (the same order as WaitFds gave).
void Ready(const pollfd* fds, int n);

// For tests: a byte that arrived on the wire now, past the line's own pacing, so that a full
// receive buffer overruns as on a real chip.
void InjectReceived(Uart* uart, line::RxByte byte);

}  // namespace pc::uart
