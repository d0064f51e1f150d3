#include "pc/cpu/cpu.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <stdexcept>

#include "pc/memory/memory.h"
#include "pc/pic/pic.h"

namespace pc::cpu {
namespace {

// Routines of the program get addresses in the BIOS ROM segment, from F000:E000 up, one byte
// apart. Nothing is stored at them: the address only names the routine.
constexpr std::uint16_t kRoutineSegment = 0xF000;
constexpr std::uint16_t kFirstRoutineOffset = 0xE000;
constexpr std::size_t kMaxRoutines = 256;

constexpr std::uint16_t kVectorBytes = 4;
constexpr std::size_t kVectorTableBytes = 256 * kVectorBytes;

std::array<InterruptHandler, kMaxRoutines> g_routines{};
std::size_t g_routineCount = 0;

InterruptHandler RoutineAt(FarPtr address) {
    if (address.segment != kRoutineSegment || address.offset < kFirstRoutineOffset) return nullptr;
    std::size_t index = address.offset - kFirstRoutineOffset;
    return index < g_routineCount ? g_routines[index] : nullptr;
}

// IRET puts the flag back even when the handler ends the program by unwinding.
class FlagRestore {
  public:
    explicit FlagRestore(bool saved) : saved_(saved) {}
    ~FlagRestore() { detail::SetInterruptFlag(saved_); }
    FlagRestore(const FlagRestore&) = delete;
    FlagRestore& operator=(const FlagRestore&) = delete;

  private:
    bool saved_;
};

// The interrupt sequence and IRET, without the instruction boundary after it.
void Dispatch(std::uint8_t vector) {
    InterruptHandler handler = RoutineAt(GetVector(vector));
    if (!handler) return;
    FlagRestore iret(detail::g_interruptFlag);
    detail::SetInterruptFlag(false);
    handler();
}

// The registers a handler runs on: those of the INT n that called it, or, outside every
// software interrupt, a set of their own.
Registers g_outside;
Registers* g_registers = &g_outside;

// The registers of the interrupt that returns go back to those of the one around it, also
// when the handler ends the program by unwinding.
class RegistersRestore {
  public:
    explicit RegistersRestore(Registers* outer) : outer_(outer) {}
    ~RegistersRestore() { g_registers = outer_; }
    RegistersRestore(const RegistersRestore&) = delete;
    RegistersRestore& operator=(const RegistersRestore&) = delete;

  private:
    Registers* outer_;
};

}  // namespace

namespace detail {
bool g_interruptFlag = true;
bool g_requestPending = false;
}  // namespace detail

FarPtr CodeAddress(InterruptHandler handler) {
    if (!handler) return FarPtr{};
    std::size_t index = 0;
    while (index < g_routineCount && g_routines[index] != handler) ++index;
    if (index == g_routineCount) {
        if (g_routineCount == kMaxRoutines)
            throw std::length_error("more than 256 interrupt routines given code addresses");
        g_routines[g_routineCount++] = handler;
    }
    return FarPtr{kRoutineSegment, static_cast<std::uint16_t>(kFirstRoutineOffset + index)};
}

// Straight from the table in memory (a handler may have been hooked by a poke), with no call
// per word: every interrupt taken reads its vector.
FarPtr GetVector(std::uint8_t vector) {
    const std::uint8_t* v = memory::Bytes() + std::size_t{vector} * kVectorBytes;
    return FarPtr{static_cast<std::uint16_t>(v[2] | (v[3] << 8)),
                  static_cast<std::uint16_t>(v[0] | (v[1] << 8))};
}

void SetVector(std::uint8_t vector, FarPtr handler) {
    const auto at = static_cast<std::uint16_t>(vector * kVectorBytes);
    memory::PokeWord(0, at, handler.offset);
    memory::PokeWord(0, static_cast<std::uint16_t>(at + 2), handler.segment);
}

void Interrupt(std::uint8_t vector) {
    Dispatch(vector);
    // The instruction after INT n: a request that came up meanwhile is taken now.
    InstructionBoundary();
}

Registers& Regs() {
    return *g_registers;
}

void Interrupt(std::uint8_t vector, Registers& regs) {
    {
        // The handler works on the caller's block itself: loading and reading back are one.
        RegistersRestore outer(g_registers);
        g_registers = &regs;
        Dispatch(vector);
    }
    InstructionBoundary();
}

void Chain(FarPtr previous) {
    if (InterruptHandler handler = RoutineAt(previous)) handler();
}

void TakeInterrupts() {
    // Handlers run with the flag clear, so this loop nests only under a handler's own STI,
    // and then only for requests the controllers rank above the one in service.
    while (detail::g_interruptFlag && detail::g_requestPending) Dispatch(pic::Acknowledge());
}

void Reset() {
    detail::SetInterruptFlag(true);
    std::memset(memory::Bytes(), 0, kVectorTableBytes);
}

}  // namespace pc::cpu
