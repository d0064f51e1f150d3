// The PC's two 8259A interrupt controllers: the master at ports 20h/21h (IRQ 0..7, vectors
// 08h..0Fh) and the slave at A0h/A1h (IRQ 8..15, vectors 70h..77h) cascaded on the master's
// IRQ 2. Edge-triggered, fully nested priority (IRQ 0 highest, the slave's lines in place of
// IRQ 2), OCW1 masks, OCW2 end of interrupt (non-specific 20h and specific 6xh), OCW3
// reads of IRR and ISR.
#pragma once

#include <cstdint>

namespace pc::pic {

// A device's interrupt line: a rising edge requests the interrupt.
void SetLine(int irq, bool high);

// True when an unmasked request of higher priority than everything in service waits.
bool RequestPending();
// INTA: the vector of the highest request, which moves from request to in-service.
std::uint8_t Acknowledge();

// Register values, for tests.
std::uint8_t Irr(bool slave);
std::uint8_t Isr(bool slave);
std::uint8_t Imr(bool slave);
// The level devices drive on a line (IRQ 0..15).
bool LineLevel(int irq);

// Power-on state as the BIOS leaves it: both controllers initialised at their standard
// vectors, every line masked except the cascade, and the BIOS's handlers for IRQ 0..15 in
// the vector table (they end the interrupt and return).
void Reset();

}  // namespace pc::pic
