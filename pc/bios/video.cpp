#include "pc/bios/video.h"

#include "pc/video/video.h"

namespace pc::bios {
namespace {

constexpr std::uint8_t kAlternateSelect = 0x12;
constexpr std::uint8_t kGetEgaInformation = 0x10;
constexpr std::uint8_t kMemory256K = 3;
constexpr std::uint8_t kEnhancedColourSwitches = 0x09;

std::uint8_t High(std::uint16_t r) {
    return static_cast<std::uint8_t>(r >> 8);
}
std::uint8_t Low(std::uint16_t r) {
    return static_cast<std::uint8_t>(r & 0xFF);
}
std::uint16_t Word(std::uint8_t high, std::uint8_t low) {
    return static_cast<std::uint16_t>((high << 8) | low);
}

}  // namespace

VideoRegisters VideoService(VideoRegisters regs) {
    if (High(regs.ax) == kAlternateSelect && Low(regs.bx) == kGetEgaInformation &&
        video::IsEgaOrBetter()) {
        const std::uint8_t mono = video::Mode() == video::kModeMonoText ? 1 : 0;
        regs.bx = Word(mono, kMemory256K);
        regs.cx = Word(0, kEnhancedColourSwitches);
    }
    return regs;
}

}  // namespace pc::bios
