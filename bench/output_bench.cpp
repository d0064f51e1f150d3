// The output path: door texts through the output core, and ANSI art through the local
// emulation, in bytes per second. Target: no allocation on the way, whatever the text (every
// translation works on the text's own copy); the translated texts are read beside the plain
// one. The ANSI art is the reference terminal's test art in ../shared/testdata/ansi (the
// directory beside the source tree, or SHARED_DIR in the environment).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>

#include "bench/collect.h"
#include "bench/figures.h"
#include "kit/console/local_screen.h"
#include "kit/lifecycle/door_state.h"
#include "kit/output/colours.h"
#include "kit/output/output.h"
#include "pc/machine/machine.h"

namespace {

std::atomic<long> g_allocations{0};

void PowerOnQuietMachine() {
    pc::machine::Settings s;
    s.console = false;
    s.copyStandardOutput = false;
    s.clockStart = pc::clock::Compose(1996, 1, 5, 21, 5, 3);
    pc::machine::PowerOn(s);
    kit::Door = kit::DoorState{};
    kit::Door.AnsiOn = true;
    kit::Door.CarrierCheck = false;
    kit::SetDefaultPalette();
}

}  // namespace

// The counting allocator hands out malloc memory, so free is its matching release.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

void WriteLines(benchmark::State& state, const char* line) {
    PowerOnQuietMachine();
    const std::size_t n = std::char_traits<char>::length(line);
    long allocationsBefore = g_allocations.load();
    for (auto _ : state) kit::WriteLine(line);
    state.counters["allocs/line"] =
        benchmark::Counter(static_cast<double>(g_allocations.load() - allocationsBefore),
                           benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (n + 2)));
    pc::machine::PowerOff();
}

void BM_PlainLine(benchmark::State& state) {
    WriteLines(state, "  Welcome to the board, take a seat and look around a while.");
}
void BM_PipeCodes(benchmark::State& state) {
    WriteLines(state, "|09Welcome |15to the |14board|07, take a |12seat|07 and look around.");
}
void BM_AtXCodes(benchmark::State& state) {
    WriteLines(state, "@X09Welcome @X1Fto the @X0Eboard@X07, take a @X4Cseat@X07 and look.");
}
void BM_Macros(benchmark::State& state) {
    WriteLines(state, "Hello @USERNAME@ from @LOCATION@, you have @TIMELEFT@ minutes left.");
}

// Where the shared directory's ANSI art is looked for: in SHARED_DIR from the environment,
// else in the shared directory beside the source tree.
std::string AnsiArtPlace() {
    const char* set = std::getenv("SHARED_DIR");
    return std::string(set && *set ? set : SHARED_DIR) + "/testdata/ansi";
}
// The art's directory; empty when it is not there.
std::string AnsiArtDir() {
    const std::string dir = AnsiArtPlace();
    return std::filesystem::is_directory(dir) ? dir : std::string();
}

void BM_LocalWriteAnsiArt(benchmark::State& state) {
    const std::string dir = AnsiArtDir();
    if (dir.empty()) {
        state.SkipWithError("needs the ANSI art of ../shared/testdata/ansi (set SHARED_DIR)");
        return;
    }
    PowerOnQuietMachine();
    std::string art;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file() || e.path().extension() == ".md") continue;
        std::ifstream in(e.path(), std::ios::binary);
        art.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    for (auto _ : state) kit::LocalWrite(art);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * art.size()));
    pc::machine::PowerOff();
}

BENCHMARK(BM_PlainLine);
BENCHMARK(BM_PipeCodes);
BENCHMARK(BM_AtXCodes);
BENCHMARK(BM_Macros);
BENCHMARK(BM_LocalWriteAnsiArt);

}  // namespace

int main(int argc, char** argv) {
    using namespace bench;
    if (AnsiArtDir().empty())
        std::printf(
            "output_bench: BM_LocalWriteAnsiArt needs the shared directory's ANSI art, "
            "which is not at %s (set SHARED_DIR to the shared directory)\n",
            AnsiArtPlace().c_str());
    const auto runs = bench::RunBenchmarks(argc, argv);
    const auto rate = [&runs](const char* name) {
        const auto it = runs.find(name);
        return it == runs.end() ? 0.0 : it->second.counters.at("bytes_per_second") / (1 << 20);
    };
    std::vector<Figure> figures;
    const struct {
        const char* benchmark;
        const char* name;
    } lines[] = {
        {"BM_PlainLine", "a plain line through WriteLine"},
        {"BM_PipeCodes", "  ... with pipe colour codes"},
        {"BM_AtXCodes", "  ... with @X colour codes"},
        {"BM_Macros", "  ... with @-macros"},
    };
    const double plain = rate("BM_PlainLine");
    for (const auto& l : lines) {
        const auto it = runs.find(l.benchmark);
        if (it == runs.end()) continue;
        const double allocations = it->second.counters.at("allocs/line");
        figures.push_back(
            {l.name, Format("%.1f MiB/s, ", rate(l.benchmark)) + Format("%.0f allocs", allocations),
             plain > 0 && l.benchmark != lines[0].benchmark ? Format("%.1f MiB/s plain", plain)
                                                            : "",
             "no allocation", Meets(allocations == 0)});
    }
    if (rate("BM_LocalWriteAnsiArt") > 0)
        figures.push_back({"ANSI art through the local emulation",
                           Format("%.1f MiB/s", rate("BM_LocalWriteAnsiArt")), "", "",
                           Result::kNoTarget});
    PrintFigures("output core (bench/output_bench)", figures);
    return 0;
}
