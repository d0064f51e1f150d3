// The BIOS video service of interrupt 10h, as far as the program calls it: the EGA/VGA
// test. Modes, the cursor and the window are the screen library's (pc/video).
#pragma once

#include <cstdint>

namespace pc::bios {

struct VideoRegisters {
    std::uint16_t ax = 0;
    std::uint16_t bx = 0;
    std::uint16_t cx = 0;
    std::uint16_t dx = 0;
};

// Interrupt 10h with these registers in, the registers it leaves out. Function 12h with
// BL = 10h (get EGA information) answers on an EGA or a VGA only: BH 0 in a colour mode and
// 1 in mode 7, BL 3 (256 KB), CH 0 (no feature connector bits), CL 9 (the switches of an
// enhanced colour display). A CGA's or a monochrome adapter's BIOS does not know function
// 12h and returns the registers as they came, which is how a program tells them apart.
VideoRegisters VideoService(VideoRegisters regs);

}  // namespace pc::bios
