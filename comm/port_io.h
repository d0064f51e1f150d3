// The port I/O layer: timed reads, look-ahead, text reads with terminators, waiting for a
// text, draining and discarding, the modem lines one at a time, carrier and transmitter
// state, and the port's option bits. It works the same over every device layer: all port
// access goes through DeviceOps.
#pragma once

#include <array>
#include <cstdint>

#include "comm/port.h"
#include "comm/timers.h"
#include "pc/cpu/cpu.h"
#include "pc/runtime/lenstring.h"
#include "pc/uart/chip.h"

namespace comm {

// A set of byte values: value c is bit c mod 8 of byte c div 8.
struct TerminatorSet {
    std::array<std::uint8_t, 32> Bits{};
};
void Include(TerminatorSet& set, std::uint8_t c);
bool Contains(const TerminatorSet& set, std::uint8_t c);
bool IsEmpty(const TerminatorSet& set);
// Letters match in both cases: for every value 64..96 in the set its value + 32 joins, then
// for every value 96..128 its value - 32 (so the pairs 64/96 and 91/123 .. 95/127 match too,
// and 96 brings in 128).
void FoldTerminatorCase(TerminatorSet& set);

// Called by WaitForText with every byte it takes; does nothing unless replaced.
using ReceiveEchoProc = void (*)(PortRecord* port, std::uint8_t c);
extern ReceiveEchoProc ReceiveEchoHook;
// The layer's start-up: the receive hook does nothing.
void InitialisePortIo();

// True when the timer expired (2923) or the port's abort check answered true (2926).
bool WaitAborted(PortRecord* port, const TickTimer& timer);

void ReadCharTimed(PortRecord* port, std::uint8_t& c, std::uint16_t ticks);
void PeekCharTimed(PortRecord* port, std::uint8_t& c, std::uint16_t position, std::uint16_t ticks);
// Whether a text read could complete from what is buffered now (MaxLen bytes or a
// terminator), without taking anything.
bool TerminatorBuffered(PortRecord* port, std::uint8_t maxLen, TerminatorSet terminators);
void ReadTextNow(PortRecord* port, pc::Text& s, std::uint8_t maxLen, TerminatorSet terminators);
void ReadTextTimed(PortRecord* port, pc::Text& s, std::uint8_t maxLen, TerminatorSet terminators,
                   std::uint16_t ticks);
void WaitForText(PortRecord* port, const pc::Text& text, std::uint16_t ticks);

void PurgeInput(PortRecord* port);
void PurgeOutput(PortRecord* port);
std::uint16_t InputCount(PortRecord* port);
void DrainOutput(PortRecord* port, std::uint16_t ticks);
void EnableHardwareFlow(PortRecord* port, std::uint16_t stopLevel, std::uint16_t resumeLevel,
                        std::uint16_t flowOptions);
void SetDtr(PortRecord* port, bool on);
void SetRts(PortRecord* port, bool on);
// ModemStatus with its change bits as they are; afterwards only the bits of keepMask stay.
// Inline, with CarrierDetect: the kit checks the carrier before every character it sends.
inline constexpr std::uint8_t kKeepAllModemStatus = 0xFF;
inline std::uint8_t TakeModemStatus(PortRecord* port, std::uint8_t keepMask) {
    std::uint8_t taken = 0;
    {
        pc::cpu::InterruptsDisabled cli;
        port->ModemStatus = Ops.ReadModemStatus(port);
        taken = port->ModemStatus;
    }
    pc::cpu::InterruptsDisabled cli;
    port->ModemStatus = static_cast<std::uint8_t>(port->ModemStatus & keepMask);
    return taken;
}
inline bool CarrierDetect(PortRecord* port) {
    return (TakeModemStatus(port, kKeepAllModemStatus) & pc::uart::msr::kDcd) != 0;
}
bool TransmitterEmpty(PortRecord* port);
void SetPortOptions(PortRecord* port, std::uint16_t bits);
void ClearPortOptions(PortRecord* port, std::uint16_t bits);
bool PortOptionsSet(PortRecord* port, std::uint16_t bits);

}  // namespace comm
