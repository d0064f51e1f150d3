// The BIOS time of day and machine identification.
//
// The tick count at 0040:006C counts timer interrupts since midnight, 1193180 / 65536 (about
// 18.2065) per second, and goes back to 0 after 1573040 (1800B0h) ticks, setting the
// midnight flag at 0040:0070. The machine keeps it from its one clock: reading it brings the
// word in the BIOS data area up to date.
#pragma once

#include <cstdint>

#include "pc/clock/clock.h"

namespace pc::bios {

inline constexpr std::uint16_t kTickCount = 0x6C;
inline constexpr std::uint16_t kMidnightFlag = 0x70;
inline constexpr std::uint32_t kTicksPerDay = 0x1800B0;

// The tick count now (also stored at 0040:006C).
std::uint32_t TickCount();
// The tick count at a time of the clock.
std::uint32_t TicksAt(clock::Micros t);
// The clock time at which the tick count next reaches `ticks` (today or after midnight): now
// when it is the count now. A value of kTicksPerDay or more counts on past midnight, as a
// timer's start plus its length does.
clock::Micros TimeOfTicks(std::uint32_t ticks);
// Power on: the midnight flag clear; the next read of the tick count starts the day.
void ResetTimer();

// The model byte at F000:FFFE (FCh: an AT-class machine).
std::uint8_t ModelByte();
// Interrupt 15h function C0h: the system configuration table (model at byte 2, submodel at
// byte 3). False (carry set) on machines without one.
bool SystemConfiguration(std::uint16_t& segment, std::uint16_t& offset);

enum class MachineClass : std::uint8_t { kAt, kPs2 };
// Power on: the ROM's identification for the machine class.
void ResetRom(MachineClass machine);

}  // namespace pc::bios
