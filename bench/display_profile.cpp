// One showing of a 1 MiB ANSI screen through kit::DisplayFile to a caller on loopback TCP, as
// display_bench's BM_DisplayFileToCaller shows it, once and with nothing else around it: the
// program `make profile` counts instructions in. Callgrind counts from DisplayFile's start to
// its end (--toggle-collect), so that the figures are the display path's alone; the bytes
// still queued at its end (the 5000-byte ring, 0.5 % of the screen) leave afterwards and go
// uncounted. With --screen-file PATH it only writes the screen there, between the markers
// bench/screen_rate.py times, for bench/compare_builds.sh.
#include <cstdio>
#include <fstream>
#include <string>

#include "bench/bench_support.h"
#include "bench/display_door.h"
#include "kit/output/screen_file.h"

int main(int argc, char** argv) {
    using namespace bench;
    if (argc == 3 && std::string(argv[1]) == "--screen-file") {
        std::ofstream(argv[2], std::ios::binary)
            << "\x1b[0mSCREEN-STARTS-HERE" << AnsiScreen(kMebibyte) << "SCREEN-ENDS-HERE\r\n";
        return 0;
    }
    const std::string path = WriteScreenFile(kMebibyte);
    {
        Connection c = Loopback();
        Machine m(c.near);
        Caller caller(c.far, Caller::Reads);
        SetUpDoor(m.port, false);
        kit::DisplayFile(path, false);
        const std::size_t sent = kNegotiationBytes + kMebibyte;
        Machine::IdleUntil([&] { return caller.Received() >= sent; });
        kit::Door.Port = nullptr;
    }
    RemoveScreenFile(path);
    std::printf("%zu bytes shown\n", kMebibyte);
    return 0;
}
