// The machine as a door finds it when it starts, for the kit's tests and fuzz targets.
#pragma once

#include "kit/console/local_screen.h"
#include "kit/lifecycle/door_state.h"
#include "pc/bios/keyboard.h"
#include "pc/clock/clock.h"
#include "pc/machine/machine.h"
#include "pc/runtime/program.h"

namespace testsupport {

// Friday 5 January 1996, 21:05:03: the kit's tests' moment, far from midnight.
inline const pc::clock::Micros kFriday2105 = pc::clock::Compose(1996, 1, 5, 21, 5, 3);

// Powers the machine on without a console, its clock at kFriday2105 and no keyboard source,
// with the kit's state fresh; PowerOff ends it.
inline void PowerOnDoorMachine(bool monochrome = false) {
    pc::machine::Settings settings;
    settings.adapter = monochrome ? pc::video::Adapter::kMono : pc::video::Adapter::kVga;
    settings.console = false;
    settings.copyStandardOutput = false;
    settings.clockStart = kFriday2105;
    pc::machine::PowerOn(settings);
    pc::bios::SetKeySource(-1);
    kit::Door = kit::DoorState{};
    kit::Emulator = kit::EmulatorState{};
    pc::runtime::Program() = pc::runtime::ProgramState{};
}

}  // namespace testsupport
