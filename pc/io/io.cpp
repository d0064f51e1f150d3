#include "pc/io/io.h"

#include <cstring>
#include <stdexcept>

namespace pc::io {
namespace detail {
namespace {

std::uint8_t FloatingRead(void*, std::uint16_t) { return 0xFF; }
void FloatingWrite(void*, std::uint16_t, std::uint8_t) {}

}  // namespace

constinit Mapping g_mappings[kMaxMappings] = {
    {PortDevice{nullptr, FloatingRead, FloatingWrite}, 0, 0}};
constinit std::uint8_t g_index[kPortCount] = {};

namespace {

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
}  // namespace detail

using namespace detail;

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
    // Untouched, the index costs no memory: it is cleared only when something was mapped.
    bool mapped = false;
    for (std::size_t i = 1; i < kMaxMappings && !mapped; ++i) mapped = g_mappings[i].ports != 0;
    if (mapped) std::memset(g_index, 0, sizeof g_index);
    for (std::size_t i = 1; i < kMaxMappings; ++i) g_mappings[i] = Mapping{};
}

}  // namespace pc::io
