// The sysop's Shift-End: the local screen between 25 lines and the EGA's 43 or the VGA's 50.
#include "kit/console/status_bar.h"
#include "kit/input/sysop_keys.h"
#include "kit/lifecycle/door_state.h"
#include "pc/bios/video.h"
#include "pc/machine/machine.h"
#include "pc/video/video.h"

namespace kit {
namespace {

namespace video = pc::video;

// Interrupt 10h, AX = 1200h, BL = 10h (get EGA information): only an EGA or VGA BIOS knows
// the call, so CX preset to FFFFh comes back changed on those alone.
bool EgaOrBetter() {
    pc::bios::VideoRegisters regs;
    regs.ax = 0x1200;
    regs.bx = 0x0010;
    regs.cx = 0xFFFF;
    return pc::bios::VideoService(regs).cx != 0xFFFF;
}

}  // namespace

void ToggleScreenLines() {
    const std::uint8_t attr = video::TextAttr();
    if (EgaOrBetter() && !Door.TallScreen) {
        video::SetMode(video::kModeColourText | video::kFont8x8);
        Door.TallScreen = true;
    } else {
        video::SetMode(Door.Monochrome ? video::kModeMonoText : video::kModeColourText);
        Door.TallScreen = false;
    }
    video::SetTextAttr(attr);
    if (Door.StatusBar.shown) {
        video::SetWindow(1, 3, video::kColumns, video::Rows());
        ShowStatusPage(Door.StatusBar.currentPage);
    } else {
        video::SetWindow(1, 1, video::kColumns, video::Rows());
    }
    pc::machine::ScreenChanged();
}

}  // namespace kit
