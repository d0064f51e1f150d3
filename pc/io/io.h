// The processor's I/O port space. Devices (the interrupt controllers, the UARTs) map their
// registers into it; the program reaches them with In and Out, as with IN and OUT. A port no
// device answers reads 0xFF, as a floating bus does.
//
// Every In and Out is an instruction boundary: an interrupt that became due is taken right
// after it when the interrupt flag is set. A device may publish what reading or writing a port
// would do when it changes nothing (QuietAccess): such an access is then a table lookup. It may
// also publish the answer of one read that changes only what its ports answer next (kOnce),
// and a port whose bytes it takes into memory while there is room (kSink): those accesses
// too are lookups, and the ports they name take their next answers from the table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pc/cpu/cpu.h"

namespace pc::io {

// What a device lets the processor see without calling it: a read of the port that would
// change nothing and answer `read`'s low byte, and a write of `write`'s low byte that would
// change nothing. Bit 8 of each says that it holds.
struct QuietAccess {
    std::uint16_t read = 0;
    std::uint16_t write = 0;
};
inline constexpr std::uint16_t kQuiet = 0x100;
// With kQuiet on a read: the answer holds for one read only. The read then leaves the port,
// and one other port of the device, the read answers its AfterOnce holds (0: ask the device).
inline constexpr std::uint16_t kOnce = 0x200;

// What a read answered once leaves behind, kept by the device.
struct AfterOnce {
    std::uint16_t read = 0;         // the port's own next read answer
    QuietAccess** other = nullptr;  // the device's pointer to the other port's (Map keeps it)
    std::uint16_t otherRead = 0;
};

// As a port's write: the byte goes to the device's ByteSink if it has room, else to the
// device.
inline constexpr std::uint16_t kSink = 0x400;

// Where the bytes written to a sink port go, kept by the device: the next byte's place and
// the room left there, a flag set with every byte, and two ports of the device (its pointers
// to their quiet accesses) with their read answers after each byte.
struct ByteSink {
    std::uint8_t** next = nullptr;
    std::size_t* room = nullptr;
    bool* moved = nullptr;
    QuietAccess** port[2] = {};
    std::uint16_t read[2] = {};
};

namespace detail {
extern QuietAccess g_unmappedQuiet;
}  // namespace detail
// Where a device's quiet accesses go while its port is not mapped: nobody reads them there.
constexpr QuietAccess* UnmappedQuiet() {
    return &detail::g_unmappedQuiet;
}

struct PortDevice {
    void* context = nullptr;
    std::uint8_t (*read)(void* context, std::uint16_t offset) = nullptr;
    void (*write)(void* context, std::uint16_t offset, std::uint8_t value) = nullptr;
    // A device with quiet accesses of its port (the first of the range) names its pointer to
    // them: Map points it at the I/O space's own entry for the port, which the device then
    // keeps up to date, and at UnmappedQuiet once the port goes to another device or none.
    QuietAccess** quiet = nullptr;
    // Required of a device that answers a read of the port once (kOnce).
    AfterOnce* afterOnce = nullptr;
    // Required of a device that makes the port a sink (kSink).
    ByteSink* sink = nullptr;
};

// Maps `count` ports from `base`; offsets given to the device are relative to `base`.
void Map(std::uint16_t base, std::uint16_t count, PortDevice device);
void Unmap(std::uint16_t base, std::uint16_t count);
void UnmapAll();

namespace detail {
inline constexpr std::size_t kPortCount = 0x10000;
// One entry per mapped range; entry 0 is the floating bus. A byte per port indexes them, so
// that a port access is a few loads and, unless the device says it would change nothing, one
// call, inlined where the program makes it.
inline constexpr std::size_t kMaxMappings = 256;

// Plain arrays: the accesses stay a load each in unoptimised (sanitizer) builds too. A port's
// quiet accesses are one load from the port itself, its device one load from its entry
// number; where the entry's range starts, how many ports point to it (0: the entry is free)
// and whose pointer to its quiet accesses points here lie apart. Only the pages of ports in
// use are ever touched.
extern QuietAccess g_portQuiet[kPortCount];
extern PortDevice g_mappings[kMaxMappings];
extern std::uint16_t g_bases[kMaxMappings];
extern std::uint32_t g_ports[kMaxMappings];
extern std::uint8_t g_index[kPortCount];
}  // namespace detail

[[gnu::always_inline]] inline std::uint8_t In(std::uint16_t port) {
    const std::uint16_t quiet = detail::g_portQuiet[port].read;
    std::uint8_t value;
    if (quiet & kQuiet) {
        value = static_cast<std::uint8_t>(quiet);
        if (quiet & kOnce) {
            const AfterOnce& after = *detail::g_mappings[detail::g_index[port]].afterOnce;
            detail::g_portQuiet[port].read = after.read;
            (*after.other)->read = after.otherRead;
        }
    } else {
        const std::uint8_t entry = detail::g_index[port];
        const PortDevice& d = detail::g_mappings[entry];
        value = d.read(d.context, static_cast<std::uint16_t>(port - detail::g_bases[entry]));
    }
    cpu::InstructionBoundary();
    return value;
}

[[gnu::always_inline]] inline void Out(std::uint16_t port, std::uint8_t value) {
    const std::uint16_t quiet = detail::g_portQuiet[port].write;
    if (quiet != (kQuiet | value)) {
        const std::uint8_t entry = detail::g_index[port];
        const PortDevice& d = detail::g_mappings[entry];
        if (quiet == kSink && *d.sink->room != 0) {
            const ByteSink& sink = *d.sink;
            *(*sink.next)++ = value;
            --*sink.room;
            *sink.moved = true;
            (*sink.port[0])->read = sink.read[0];
            (*sink.port[1])->read = sink.read[1];
        } else {
            d.write(d.context, static_cast<std::uint16_t>(port - detail::g_bases[entry]), value);
        }
    }
    cpu::InstructionBoundary();
}

}  // namespace pc::io
