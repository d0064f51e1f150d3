// Bytes through the serial stack and the emulated 16550A, each way, over a loopback TCP
// connection: comm::Ops.WriteChar to the socket, and the socket to comm::Ops.ReadChar, one byte
// per call as the door moves them; and the same through the FOSSIL layer and driver. Beside
// each, the same socket driven by a plain C program with poll() (reference_echo), so that the
// figures can be read against what the machine and its kernel give at all. And each way once more
// with a chip and line that cost next to nothing (ideal_uart.h) in the register model's place: what
// the driver's own code lets through.
//
// Target: the emulated chip and its line cost no more than the driver's own code, that is each
// way at least half the rate through the ideal chip in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "bench/bench_support.h"
#include "bench/collect.h"
#include "bench/figures.h"
#include "bench/ideal_uart.h"
#include "bench/reference_bench.h"

namespace {

using namespace bench;

constexpr std::size_t kChunk = kMebibyte;  // bytes per benchmark iteration

void Report(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}

// As the kit's SendChar: wait for room in the ring, then write. `idle` is the machine's wait.
template <typename Idle>
void SendAll(comm::PortRecord* port, const std::vector<std::uint8_t>& bytes, Idle idle) {
    for (std::uint8_t b : bytes) {
        while (!comm::Ops.CanWrite(port)) idle();
        comm::Ops.WriteChar(port, b);
    }
}

// As the kit's key input: take what is there, else give the time slice back. The bytes' sum.
template <typename Idle>
std::uint64_t ReceiveChunk(comm::PortRecord* port, Idle idle) {
    std::uint64_t sum = 0;
    for (std::size_t got = 0; got < kChunk;) {
        if (!comm::Ops.InputAvailable(port)) {
            idle();
            continue;
        }
        std::uint8_t b = 0;
        comm::Ops.ReadChar(port, b);
        sum += b;
        ++got;
    }
    return sum;
}

// ---- to the socket ----

// Bytes written through the comm layer's WriteChar on `path`; over FOSSIL that is a
// transmit-with-wait call per byte, after the status call that says there is room.
void WriteCharsToSocket(benchmark::State& state, Machine::Path path) {
    Connection c = Loopback();
    Machine m(c.near, path);
    Caller caller(c.far, Caller::Reads);
    const std::vector<std::uint8_t> bytes = Pattern(kChunk);
    std::size_t sent = kNegotiationBytes;
    for (auto _ : state) {
        SendAll(m.port, bytes, pc::scheduler::Idle);
        sent += bytes.size();
        // The iteration ends when the caller has all of it.
        Machine::IdleUntil([&] { return caller.Received() >= sent; });
    }
    Report(state);
}

void BM_WriteCharToSocket(benchmark::State& state) {
    WriteCharsToSocket(state, Machine::Path::kUart);
}

void BM_FossilWriteCharToSocket(benchmark::State& state) {
    WriteCharsToSocket(state, Machine::Path::kFossil);
}

// The same with a chip and a line that cost next to nothing in the real model's place: what
// the driver itself lets through.
void BM_WriteCharToIdealChip(benchmark::State& state) {
    Connection c = Loopback();
    Machine m(c.near);
    IdealUart chip(false);
    const auto idle = [&] { chip.Idle(); };
    const std::vector<std::uint8_t> bytes = Pattern(kChunk);
    std::uint64_t sent = 0;
    for (auto _ : state) {
        SendAll(m.port, bytes, idle);
        sent += bytes.size();
        while (chip.Sent() < sent) idle();
    }
    Report(state);
}

// ---- from the socket ----

void BM_SocketToReadChar(benchmark::State& state) {
    Connection c = Loopback();
    Machine m(c.near);
    Caller caller(c.far, Caller::Sends);
    std::uint64_t sum = 0;
    for (auto _ : state) sum += ReceiveChunk(m.port, pc::scheduler::Idle);
    benchmark::DoNotOptimize(sum);
    Report(state);
}

// A status call, then a receive call, per byte.
void BM_FossilSocketToReadChar(benchmark::State& state) {
    Connection c = Loopback();
    Machine m(c.near, Machine::Path::kFossil);
    Caller caller(c.far, Caller::Sends);
    std::uint64_t sum = 0;
    for (auto _ : state) sum += ReceiveChunk(m.port, pc::scheduler::Idle);
    benchmark::DoNotOptimize(sum);
    Report(state);
}

void BM_IdealChipToReadChar(benchmark::State& state) {
    Connection c = Loopback();
    Machine m(c.near);
    IdealUart chip(true);
    std::uint64_t sum = 0;
    for (auto _ : state) sum += ReceiveChunk(m.port, [&] { chip.Idle(); });
    benchmark::DoNotOptimize(sum);
    Report(state);
}

void BM_ReferenceFromSocket(benchmark::State& state) {
    Connection c = Loopback();
    pid_t pid = StartReference("receive", c.near);
    const std::vector<std::uint8_t> bytes = Pattern(kChunk);
    for (auto _ : state) {
        // The reference answers one byte for every chunk it has read whole.
        if (!WriteAll(c.far, bytes.data(), bytes.size())) Fail("send to the reference");
        char ack = 0;
        if (::recv(c.far, &ack, 1, MSG_WAITALL) != 1) Fail("the reference's answer");
    }
    Report(state);
    ::close(c.far);
    StopReference(pid);
}

BENCHMARK(BM_WriteCharToSocket)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_FossilWriteCharToSocket)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(bench::BM_ReferenceToSocket)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_SocketToReadChar)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_FossilSocketToReadChar)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ReferenceFromSocket)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_WriteCharToIdealChip)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_IdealChipToReadChar)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

// A way through the real chip beside the C program and the ideal chip.
Figure Way(const char* name, double real, double c, double ideal) {
    return {name, Format("%.1f MiB/s", real),
            Format("%.0f MiB/s (C), ", c) + Format("%.1f ideal chip", ideal),
            ">= 50 % of the ideal chip", Meets(real >= 0.5 * ideal)};
}

}  // namespace

int main(int argc, char** argv) {
    const auto runs = bench::RunBenchmarks(argc, argv);
    const auto rate = [&runs](const char* name) { return MiBps(runs, name, kChunk); };
    std::vector<Figure> figures;
    if (rate("BM_WriteCharToSocket") > 0 && rate("BM_WriteCharToIdealChip") > 0)
        figures.push_back(Way("bytes to the socket through WriteChar", rate("BM_WriteCharToSocket"),
                              rate("bench::BM_ReferenceToSocket"),
                              rate("BM_WriteCharToIdealChip")));
    if (rate("BM_SocketToReadChar") > 0 && rate("BM_IdealChipToReadChar") > 0)
        figures.push_back(Way("bytes from the socket through ReadChar", rate("BM_SocketToReadChar"),
                              rate("BM_ReferenceFromSocket"), rate("BM_IdealChipToReadChar")));
    // The FOSSIL layer and driver beside the UART path.
    const auto overFossil = [&](const char* name, const char* fossil, const char* uart) {
        if (rate(fossil) > 0 && rate(uart) > 0)
            figures.push_back({name, Format("%.1f MiB/s", rate(fossil)),
                               Format("%.1f MiB/s (UART path)", rate(uart)), "",
                               Result::kNoTarget});
    };
    overFossil("  ... to the socket over FOSSIL", "BM_FossilWriteCharToSocket",
               "BM_WriteCharToSocket");
    overFossil("  ... from the socket over FOSSIL", "BM_FossilSocketToReadChar",
               "BM_SocketToReadChar");
    PrintFigures("serial stack (bench/serial_bench)", figures);
    return 0;
}
