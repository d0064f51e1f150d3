// The door's output path as a whole: kit::DisplayFile of a 1 MiB ANSI screen to a caller who
// reads as fast as the loopback connection goes, the local screen following every character
// through the kit's ANSI emulation; the same screen in local mode, which is the part above the
// port alone. Beside them, the same bytes through the reference program.
//
// The target of the display path's rework, twice the rate to the caller of the commit before
// it, is held in the same run by bench/compare_builds.sh (make bench runs it): this machine's
// speed drifts too much for a figure of another run to compare.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "bench/bench_support.h"
#include "bench/collect.h"
#include "bench/display_door.h"
#include "bench/figures.h"
#include "bench/reference_bench.h"
#include "kit/output/screen_file.h"

namespace {

using namespace bench;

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

int main(int argc, char** argv) {
    const auto runs = bench::RunBenchmarks(argc, argv);
    const double caller = MiBps(runs, "BM_DisplayFileToCaller", kMebibyte);
    const double local = MiBps(runs, "BM_DisplayFileLocal", kMebibyte);
    const double reference = MiBps(runs, "bench::BM_ReferenceToSocket", kMebibyte);
    std::vector<Figure> figures;
    if (caller > 0)
        figures.push_back({"1 MiB ANSI screen to a caller (DisplayFile)",
                           Format("%.1f MiB/s", caller),
                           reference > 0 ? Format("%.0f MiB/s (C, same socket)", reference) : "",
                           "2 x before: compare_builds.sh", Result::kNoTarget});
    if (local > 0)
        figures.push_back({"  ... in local mode (nothing sent)", Format("%.1f MiB/s", local),
                           caller > 0 ? Format("%.1f MiB/s to the caller", caller) : "", "",
                           Result::kNoTarget});
    PrintFigures("display path (bench/display_bench)", figures);
    return 0;
}
