// The processor's I/O port space. Devices (the interrupt controllers, the UARTs) map their
// registers into it; the program reaches them with In and Out, as with IN and OUT. A port no
// device answers reads 0xFF, as a floating bus does.
//
// Every In and Out is an instruction boundary: an interrupt that became due is taken right
// after it when the interrupt flag is set.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pc/cpu/cpu.h"

namespace pc::io {

struct PortDevice {
    void* context = nullptr;
    std::uint8_t (*read)(void* context, std::uint16_t offset) = nullptr;
    void (*write)(void* context, std::uint16_t offset, std::uint8_t value) = nullptr;
};

// Maps `count` ports from `base`; offsets given to the device are relative to `base`.
void Map(std::uint16_t base, std::uint16_t count, PortDevice device);
void Unmap(std::uint16_t base, std::uint16_t count);
void UnmapAll();

namespace detail {
inline constexpr std::size_t kPortCount = 0x10000;
// One entry per mapped range; entry 0 is the floating bus. A byte per port indexes them, so
// that a port access is two loads and one call, inlined where the program makes it.
inline constexpr std::size_t kMaxMappings = 256;

struct Mapping {
    PortDevice device;
    std::uint16_t base = 0;
    std::uint32_t ports = 0;  // ports that point here; 0: the entry is free
};

// Plain arrays: the accesses stay a load each in unoptimised (sanitizer) builds too.
extern Mapping g_mappings[kMaxMappings];
extern std::uint8_t g_index[kPortCount];
}  // namespace detail

[[gnu::always_inline]] inline std::uint8_t In(std::uint16_t port) {
    const detail::Mapping& m = detail::g_mappings[detail::g_index[port]];
    const std::uint8_t value =
        m.device.read(m.device.context, static_cast<std::uint16_t>(port - m.base));
    cpu::InstructionBoundary();
    return value;
}

[[gnu::always_inline]] inline void Out(std::uint16_t port, std::uint8_t value) {
    const detail::Mapping& m = detail::g_mappings[detail::g_index[port]];
    m.device.write(m.device.context, static_cast<std::uint16_t>(port - m.base), value);
    cpu::InstructionBoundary();
}

}  // namespace pc::io
