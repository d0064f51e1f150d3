#include "pc/bios/timer.h"

#include <atomic>
#include <limits>

#include "pc/bios/keyboard.h"
#include "pc/memory/memory.h"

namespace pc::bios {
namespace {

// The 8254's input clock is 1193180 Hz and the BIOS programs channel 0 for 65536 counts per
// interrupt, so a tick lasts 65536 / 1193180 s.
constexpr std::int64_t kPitHz = 1193180;
constexpr std::int64_t kCountsPerTick = 65536;
constexpr std::int64_t kMicrosPerTickNumerator = kCountsPerTick * clock::kSecond;

// The ROM's identification: the model byte and the configuration table of interrupt 15h,
// function C0h, at the addresses AT-class BIOSes keep them.
constexpr std::uint16_t kRomSegment = 0xF000;
constexpr std::uint16_t kModelByte = 0xFFFE;
constexpr std::uint16_t kConfigurationTable = 0xE6F5;
constexpr std::uint8_t kModelAt = 0xFC;
constexpr std::uint8_t kSubmodelAt = 0x01;
constexpr std::uint8_t kSubmodelPs2Model50 = 0x04;
// Feature byte 1: second 8259 (bit 6), real-time clock (bit 5), keyboard intercept through
// interrupt 15h function 4Fh (bit 4); the PS/2 adds DMA channel 3 for the fixed disk (bit 7),
// the extended BIOS data area (bit 2) and Micro Channel (bit 1).
constexpr std::uint8_t kFeaturesAt = 0x70;
constexpr std::uint8_t kFeaturesPs2 = 0xF6;

constexpr std::int64_t kNoRead = std::numeric_limits<std::int64_t>::min();
std::atomic<std::int64_t> g_lastDay{kNoRead};  // the day of the last read of the count

std::int64_t DayOf(clock::Micros t) {
    return t / clock::kDay - (t % clock::kDay < 0 ? 1 : 0);
}

// Microseconds since midnight at which tick `ticks` (below kTicksPerDay) begins.
clock::Micros StartOfTick(std::uint32_t ticks) {
    return (static_cast<std::int64_t>(ticks) * kMicrosPerTickNumerator + kPitHz - 1) / kPitHz;
}

}  // namespace

std::uint32_t TicksAt(clock::Micros t) {
    clock::Micros sinceMidnight = t - DayOf(t) * clock::kDay;
    std::int64_t ticks = sinceMidnight * kPitHz / kMicrosPerTickNumerator;
    // The day is 1573040.04 ticks long; the BIOS wraps at 1800B0h, so the last fraction of a
    // tick before midnight still counts as the last tick.
    if (ticks >= kTicksPerDay) ticks = kTicksPerDay - 1;
    return static_cast<std::uint32_t>(ticks);
}

std::uint32_t TickCount() {
    clock::Micros now = clock::Now();
    std::uint32_t ticks = TicksAt(now);
    std::int64_t day = DayOf(now);
    std::int64_t last = g_lastDay.exchange(day);
    if (last != kNoRead && day > last) memory::PokeByte(kBdaSegment, kMidnightFlag, 1);
    memory::PokeWord(kBdaSegment, kTickCount, static_cast<std::uint16_t>(ticks));
    memory::PokeWord(kBdaSegment, kTickCount + 2, static_cast<std::uint16_t>(ticks >> 16));
    return ticks;
}

clock::Micros TimeOfTicks(std::uint32_t ticks) {
    clock::Micros now = clock::Now();
    std::uint32_t current = TicksAt(now);
    std::int64_t days = ticks / kTicksPerDay;
    auto tick = static_cast<std::uint32_t>(ticks % kTicksPerDay);
    if (days == 0) {
        if (tick == current) return now;
        if (tick < current) days = 1;  // after midnight
    }
    return (DayOf(now) + days) * clock::kDay + StartOfTick(tick);
}

void ResetTimer() {
    g_lastDay.store(kNoRead);
    memory::PokeByte(kBdaSegment, kMidnightFlag, 0);
}

std::uint8_t ModelByte() {
    return memory::PeekByte(kRomSegment, kModelByte);
}

bool SystemConfiguration(std::uint16_t& segment, std::uint16_t& offset) {
    if (memory::PeekWord(kRomSegment, kConfigurationTable) == 0) return false;
    segment = kRomSegment;
    offset = kConfigurationTable;
    return true;
}

void ResetRom(MachineClass machine) {
    const bool ps2 = machine == MachineClass::kPs2;
    const std::uint8_t submodel = ps2 ? kSubmodelPs2Model50 : kSubmodelAt;
    const std::uint8_t features = ps2 ? kFeaturesPs2 : kFeaturesAt;
    // Length word (the bytes that follow), model, submodel, BIOS revision, feature bytes 1..5.
    const std::uint8_t table[10] = {8, 0, kModelAt, submodel, 0, features, 0, 0, 0, 0};
    memory::PokeByte(kRomSegment, kModelByte, kModelAt);
    for (std::uint16_t i = 0; i < sizeof table; ++i)
        memory::PokeByte(kRomSegment, static_cast<std::uint16_t>(kConfigurationTable + i),
                         table[i]);
}

}  // namespace pc::bios
