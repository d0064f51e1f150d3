#include "pc/io/io.h"

#include <stdexcept>

namespace pc::io {
namespace detail {
namespace {

std::uint8_t FloatingRead(void*, std::uint16_t) {
    return 0xFF;
}
void FloatingWrite(void*, std::uint16_t, std::uint8_t) {}

}  // namespace

constinit QuietAccess g_unmappedQuiet{};
constinit QuietAccess g_portQuiet[kPortCount] = {};
constinit PortDevice g_mappings[kMaxMappings] = {PortDevice{nullptr, FloatingRead, FloatingWrite}};
constinit std::uint16_t g_bases[kMaxMappings] = {};
constinit std::uint32_t g_ports[kMaxMappings] = {};
constinit std::uint8_t g_index[kPortCount] = {};

namespace {

void Release(std::uint32_t port) {
    std::uint8_t old = g_index[port];
    if (old == 0) return;
    --g_ports[old];
    g_index[port] = 0;
    g_portQuiet[port] = QuietAccess{};
    // The device's quiet accesses of this port go where nobody reads them.
    QuietAccess** const quiet = g_mappings[old].quiet;
    if (quiet && *quiet == &g_portQuiet[port]) *quiet = UnmappedQuiet();
}

bool SameDevice(std::size_t entry, const PortDevice& d, std::uint16_t base) {
    const PortDevice& m = g_mappings[entry];
    return g_ports[entry] != 0 && g_bases[entry] == base && m.context == d.context &&
           m.read == d.read && m.write == d.write && m.quiet == d.quiet &&
           m.afterOnce == d.afterOnce && m.sink == d.sink;
}

std::uint8_t FindEntry(const PortDevice& device, std::uint16_t base) {
    for (std::size_t i = 1; i < kMaxMappings; ++i)
        if (SameDevice(i, device, base)) return static_cast<std::uint8_t>(i);
    for (std::size_t i = 1; i < kMaxMappings; ++i)
        if (g_ports[i] == 0) return static_cast<std::uint8_t>(i);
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
    g_mappings[entry] = device;
    g_bases[entry] = base;
    for (std::uint32_t p = base; p < std::uint32_t{base} + count; ++p) {
        g_index[p] = entry;
        ++g_ports[entry];
    }
    if (device.quiet) *device.quiet = &g_portQuiet[base];
}

void Unmap(std::uint16_t base, std::uint16_t count) {
    for (std::uint32_t p = base; p < std::uint32_t{base} + count && p < kPortCount; ++p) Release(p);
}

void UnmapAll() {
    // Untouched, the tables cost no memory: the index is cleared only when something was
    // mapped, and the quiet accesses only at the ports that are.
    bool mapped = false;
    for (std::size_t i = 1; i < kMaxMappings && !mapped; ++i) mapped = g_ports[i] != 0;
    if (mapped)
        for (std::size_t p = 0; p < kPortCount; ++p) Release(static_cast<std::uint32_t>(p));
    for (std::size_t i = 1; i < kMaxMappings; ++i) {
        g_mappings[i] = PortDevice{};
        g_bases[i] = 0;
        g_ports[i] = 0;
    }
}

}  // namespace pc::io
