// The door as it shows a screen file, for the benchmarks of the display path: a screen file
// in a directory of its own, and the kit's state of an ANSI call.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "bench/ansi_screen.h"
#include "bench/bench_support.h"
#include "kit/console/local_screen.h"
#include "kit/lifecycle/door_state.h"
#include "kit/output/colours.h"

namespace bench {

// BIG.ANS of `size` bytes of ANSI art in a new directory under /tmp; its path.
inline std::string WriteScreenFile(std::size_t size) {
    char dir[] = "/tmp/display_bench.XXXXXX";
    if (!::mkdtemp(dir)) Fail("mkdtemp");
    const std::string path = std::string(dir) + "/BIG.ANS";
    std::ofstream(path, std::ios::binary) << AnsiScreen(size);
    return path;
}

inline void RemoveScreenFile(const std::string& path) {
    ::unlink(path.c_str());
    ::rmdir(path.substr(0, path.rfind('/')).c_str());
}

// The door as it shows a screen file: ANSI, the carrier checked on every text, on `port`;
// remote, or local with nothing sent.
inline void SetUpDoor(comm::PortRecord* port, bool localMode) {
    kit::Door = kit::DoorState{};
    kit::Door.AnsiOn = true;
    kit::Door.LocalMode = localMode;
    kit::Door.CarrierCheck = true;
    kit::Door.TimeLimitOn = false;  // a line that is full for a moment must not end the call
    kit::Door.Port = port;
    kit::SetDefaultPalette();
    kit::ResetSequence();
}

}  // namespace bench
