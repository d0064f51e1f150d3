// The door's output path as a whole: kit::DisplayFile of a 1 MiB ANSI screen to a caller who
// reads as fast as the loopback connection goes, the local screen following every character
// through the kit's ANSI emulation; the same screen in local mode, which is the part above the
// port alone. Beside them, the same bytes through the reference program.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/ansi_screen.h"
#include "bench/bench_support.h"
#include "bench/reference_bench.h"
#include "kit/console/local_screen.h"
#include "kit/lifecycle/door_state.h"
#include "kit/output/colours.h"
#include "kit/output/screen_file.h"

namespace {

using namespace bench;

std::string WriteScreenFile(std::size_t size) {
    char dir[] = "/tmp/display_bench.XXXXXX";
    if (!::mkdtemp(dir)) Fail("mkdtemp");
    const std::string path = std::string(dir) + "/BIG.ANS";
    std::ofstream(path, std::ios::binary) << bench::AnsiScreen(size);
    return path;
}

void RemoveScreenFile(const std::string& path) {
    ::unlink(path.c_str());
    ::rmdir(path.substr(0, path.rfind('/')).c_str());
}

// The door as it shows a screen file: ANSI, the carrier checked on every text, on `port`;
// remote, or local with nothing sent.
void SetUpDoor(comm::PortRecord* port, bool localMode) {
    kit::Door = kit::DoorState{};
    kit::Door.AnsiOn = true;
    kit::Door.LocalMode = localMode;
    kit::Door.CarrierCheck = true;
    kit::Door.Port = port;
    kit::SetDefaultPalette();
    kit::ResetSequence();
}

void BM_DisplayFileToCaller(benchmark::State& state) {
    const std::string path = WriteScreenFile(kMebibyte);
    Connection c = Loopback();
    Machine m(c.near);
    Caller caller(c.far, Caller::Reads);
    SetUpDoor(m.port, false);
    std::size_t sent = kNegotiationBytes;
    for (auto _ : state) {
        kit::DisplayFile(path, false);
        sent += kMebibyte;
        Machine::IdleUntil([&] { return caller.Received() >= sent; });
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMebibyte));
    kit::Door.Port = nullptr;
    RemoveScreenFile(path);
}

// The same screen with the door in local mode: everything above the port (the file's
// characters, the output core, the carrier check, the local emulation), nothing sent.
void BM_DisplayFileLocal(benchmark::State& state) {
    const std::string path = WriteScreenFile(kMebibyte);
    Connection c = Loopback();
    Machine m(c.near);
    SetUpDoor(m.port, true);
    for (auto _ : state) kit::DisplayFile(path, false);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMebibyte));
    kit::Door.Port = nullptr;
    ::close(c.far);
    RemoveScreenFile(path);
}

BENCHMARK(BM_DisplayFileToCaller)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_DisplayFileLocal)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(bench::BM_ReferenceToSocket)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
