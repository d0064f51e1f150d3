// The processor's interrupt side: the interrupt flag, the interrupt vector table and the
// taking of interrupts.
//
// CLI keeps hardware interrupt handlers out until STI; a request that arrives meanwhile is
// taken at the next instruction boundary with interrupts enabled (an STI, an In or Out, the
// machine's idle), on the program's own thread, as a CPU takes it after the next instruction.
#pragma once

#include <cstdint>

namespace pc::cpu {

namespace detail {
// The interrupt flag and the controllers' INT output. Nothing is kept in step with them: CLI
// and STI store the flag, and an instruction boundary looks at the request alone, so that
// interrupt delivery costs no work while nothing is pending; with a request pending, the
// boundary looks at the flag too.
extern bool g_interruptFlag;
extern bool g_requestPending;

// The flag alone (as IRET restores it); the caller makes any instruction boundary after it.
[[gnu::always_inline]] inline void SetInterruptFlag(bool enabled) {
    g_interruptFlag = enabled;
}
}  // namespace detail

// An instruction boundary: while interrupts are enabled and the interrupt controllers
// present a request, acknowledge it and run its handler.
void TakeInterrupts();

// TakeInterrupts for the hot paths (every In and Out): nothing but a test while no request is
// pending.
[[gnu::always_inline]] inline void InstructionBoundary() {
    if (detail::g_requestPending) [[unlikely]]
        TakeInterrupts();
}

[[gnu::always_inline]] inline bool InterruptsEnabled() {
    return detail::g_interruptFlag;
}
[[gnu::always_inline]] inline void Cli() {
    detail::SetInterruptFlag(false);
}
// Enables interrupts and takes any that are due.
[[gnu::always_inline]] inline void Sti() {
    detail::SetInterruptFlag(true);
    InstructionBoundary();
}

// The interrupt controllers tell the processor whether their INT output is up.
[[gnu::always_inline]] inline void SetRequestPending(bool pending) {
    detail::g_requestPending = pending;
}

// Disables interrupts for a scope and puts the flag back as it was (PUSHF; CLI ... POPF).
class InterruptsDisabled {
  public:
    [[gnu::always_inline]] InterruptsDisabled() : wasEnabled_(InterruptsEnabled()) { Cli(); }
    // The flag back without a test of its own: with the flag clear, the boundary takes nothing.
    [[gnu::always_inline]] ~InterruptsDisabled() {
        detail::SetInterruptFlag(wasEnabled_);
        InstructionBoundary();
    }
    InterruptsDisabled(const InterruptsDisabled&) = delete;
    InterruptsDisabled& operator=(const InterruptsDisabled&) = delete;

  private:
    bool wasEnabled_;
};

// A far code address, as the interrupt vector table holds it.
struct FarPtr {
    std::uint16_t segment = 0;
    std::uint16_t offset = 0;
    friend bool operator==(const FarPtr&, const FarPtr&) = default;
};

using InterruptHandler = void (*)();

// Gives a routine of the program a code address, so that it can be installed as an interrupt
// handler. The same routine always gets the same address.
FarPtr CodeAddress(InterruptHandler handler);

// The vector table at 0000:0000, four bytes per vector (offset, then segment).
FarPtr GetVector(std::uint8_t vector);
void SetVector(std::uint8_t vector, FarPtr handler);

// Runs the handler of a vector as INT n or a hardware interrupt does: the interrupt flag is
// saved and cleared, the handler runs, and IRET puts the flag back. A vector whose address
// belongs to no routine returns at once.
void Interrupt(std::uint8_t vector);

// The general and segment registers a software interrupt's caller loads and its handler
// answers in (the serial BIOS, a FOSSIL driver: function in AH, port in DX).
struct Registers {
    std::uint16_t ax = 0;
    std::uint16_t bx = 0;
    std::uint16_t cx = 0;
    std::uint16_t dx = 0;
    std::uint16_t si = 0;
    std::uint16_t di = 0;
    std::uint16_t ds = 0;
    std::uint16_t es = 0;

    std::uint8_t Al() const { return static_cast<std::uint8_t>(ax); }
    std::uint8_t Ah() const { return static_cast<std::uint8_t>(ax >> 8); }
    void SetAl(std::uint8_t v) { ax = static_cast<std::uint16_t>((ax & 0xFF00) | v); }
    void SetAh(std::uint8_t v) { ax = static_cast<std::uint16_t>((ax & 0x00FF) | (v << 8)); }
    friend bool operator==(const Registers&, const Registers&) = default;
};

// The processor's registers as the running handler finds them and leaves them.
Registers& Regs();

// INT n with registers: they are loaded, the vector's handler runs as Interrupt(vector) runs
// it, and `regs` gets back what the handler left. A vector without a routine leaves them as
// they were.
void Interrupt(std::uint8_t vector, Registers& regs);

// What a handler does to pass a call on to the handler it found in the vector when it was
// installed (PUSHF, CALL FAR): that routine runs on the registers as they are, with the flag
// as it is. An address that belongs to no routine does nothing.
void Chain(FarPtr previous);

// Power-on state: interrupts enabled, the vector table cleared.
void Reset();

}  // namespace pc::cpu
