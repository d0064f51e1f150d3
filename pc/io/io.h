// The processor's I/O port space. Devices (the interrupt controllers, the UARTs) map their
// registers into it; the program reaches them with In and Out, as with IN and OUT. A port no
// device answers reads 0xFF, as a floating bus does.
//
// Every In and Out is an instruction boundary: an interrupt that became due is taken right
// after it when the interrupt flag is set.
#pragma once

#include <cstdint>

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

std::uint8_t In(std::uint16_t port);
void Out(std::uint16_t port, std::uint8_t value);

}  // namespace pc::io
