// The output path: door texts through the output core, and ANSI art through the local
// emulation, in bytes per second. Also shows that a plain text (no "|", no "@") costs no
// allocation on its way.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>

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
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

void WriteLines(benchmark::State& state, const char* line) {
    PowerOnQuietMachine();
    const std::size_t n = std::char_traits<char>::length(line);
    long allocationsBefore = g_allocations.load();
    for (auto _ : state) kit::WriteLine(line);
    state.counters["allocs/line"] = benchmark::Counter(
        static_cast<double>(g_allocations.load() - allocationsBefore),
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

void BM_LocalWriteAnsiArt(benchmark::State& state) {
    PowerOnQuietMachine();
    std::string art;
    for (const auto& e :
         std::filesystem::recursive_directory_iterator(SHARED_DIR "/testdata/ansi")) {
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

BENCHMARK_MAIN();
