#include "pc/io/io.h"

#include <array>
#include <cstddef>
#include <stdexcept>

#include "pc/cpu/cpu.h"

namespace pc::io {
namespace {

constexpr std::size_t kPortCount = 0x10000;
// One entry per mapped range; entry 0 is the floating bus. A byte per port indexes them, so
// a port access is two loads and one call.
constexpr std::size_t kMaxMappings = 256;

struct Mapping {
    PortDevice device;
    std::uint16_t base = 0;
    std::uint32_t ports = 0;  // ports that point here; 0: the entry is free
};

std::uint8_t FloatingRead(void*, std::uint16_t) { return 0xFF; }
void FloatingWrite(void*, std::uint16_t, std::uint8_t) {}

constexpr PortDevice kFloatingBus{nullptr, FloatingRead, FloatingWrite};

std::array<Mapping, kMaxMappings> g_mappings{{{kFloatingBus, 0, 0}}};
std::array<std::uint8_t, kPortCount> g_index{};

void Release(std::uint32_t port) {
    std::uint8_t old = g_index[port];
    if (old != 0) --g_mappings[old].ports;
    g_index[port] = 0;
}

bool SameDevice(const Mapping& m, const PortDevice& d, std::uint16_t base) {
    return m.ports != 0 && m.base == base && m.device.context == d.context &&
           m.device.read == d.read && m.device.write == d.write;
}

std::uint8_t FindEntry(const PortDevice& device, std::uint16_t base) {
    for (std::size_t i = 1; i < kMaxMappings; ++i)
        if (SameDevice(g_mappings[i], device, base)) return static_cast<std::uint8_t>(i);
    for (std::size_t i = 1; i < kMaxMappings; ++i)
        if (g_mappings[i].ports == 0) return static_cast<std::uint8_t>(i);
    throw std::length_error("I/O space: more than 255 port ranges mapped");
}

}  // namespace

void Map(std::uint16_t base, std::uint16_t count, PortDevice device) {
    if (count == 0) return;
    if (std::uint32_t{base} + count > kPortCount)
        throw std::out_of_range("I/O space: port range runs past FFFFh");
    if (!device.read) device.read = FloatingRead;
    if (!device.write) device.write = FloatingWrite;
    // Free the ports first, so that remapping a range over itself can reuse its entry.
    for (std::uint32_t p = base; p < std::uint32_t{base} + count; ++p) Release(p);
    std::uint8_t entry = FindEntry(device, base);
    Mapping& m = g_mappings[entry];
    m.device = device;
    m.base = base;
    for (std::uint32_t p = base; p < std::uint32_t{base} + count; ++p) {
        g_index[p] = entry;
        ++m.ports;
    }
}

void Unmap(std::uint16_t base, std::uint16_t count) {
    for (std::uint32_t p = base; p < std::uint32_t{base} + count && p < kPortCount; ++p)
        Release(p);
}

void UnmapAll() {
    g_index.fill(0);
    for (std::size_t i = 1; i < kMaxMappings; ++i) g_mappings[i] = Mapping{};
}

std::uint8_t In(std::uint16_t port) {
    const Mapping& m = g_mappings[g_index[port]];
    std::uint8_t value = m.device.read(m.device.context, static_cast<std::uint16_t>(port - m.base));
    cpu::InstructionBoundary();
    return value;
}

void Out(std::uint16_t port, std::uint8_t value) {
    const Mapping& m = g_mappings[g_index[port]];
    m.device.write(m.device.context, static_cast<std::uint16_t>(port - m.base), value);
    cpu::InstructionBoundary();
}

}  // namespace pc::io
