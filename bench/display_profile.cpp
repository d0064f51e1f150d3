// One showing of a 1 MiB ANSI screen through kit::DisplayFile to a caller on loopback TCP, as
// display_bench's BM_DisplayFileToCaller shows it, once and with nothing else around it: the
// program `make profile` counts instructions in. Callgrind counts from DisplayFile's start to
// its end (--toggle-collect), so that the figures are the display path's alone; the bytes
// still queued at its end (the 5000-byte ring, 0.5 % of the screen) leave afterwards and go
// uncounted.
#include <cstdio>
#include <string>

#include "bench/bench_support.h"
#include "bench/display_door.h"
#include "kit/output/screen_file.h"

int main() {
    using namespace bench;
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
