// BENCHMARK_MAIN for the programs that end with a table of figures (figures.h): the registered
// benchmarks run and print as ever, and what each measured is kept for the table.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/figures.h"

namespace bench {

struct Measured {
    double secondsPerIteration = 0;
    std::map<std::string, double> counters;  // per iteration where the benchmark said so
};

// Reports as --benchmark_format asks (console, or json) and keeps what each run measured.
class Collector : public benchmark::BenchmarkReporter {
  public:
    explicit Collector(const std::string& format) {
        if (format == "json")
            shown_ = std::make_unique<benchmark::JSONReporter>();
        else
            shown_ = std::make_unique<benchmark::ConsoleReporter>(
                isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                      : benchmark::ConsoleReporter::OO_Tabular);
    }
    bool ReportContext(const Context& context) override { return shown_->ReportContext(context); }
    void ReportRuns(const std::vector<Run>& runs) override {
        shown_->ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.iterations == 0) continue;
            Measured& m = measured[run.run_name.function_name];
            m.secondsPerIteration = run.real_accumulated_time / static_cast<double>(run.iterations);
            for (const auto& [name, counter] : run.counters) m.counters[name] = counter.value;
        }
    }
    void Finalize() override { shown_->Finalize(); }
    // By the benchmark's function name (BM_DisplayFileToCaller); those filtered out or
    // failed are not there.
    std::map<std::string, Measured> measured;

  private:
    std::unique_ptr<benchmark::BenchmarkReporter> shown_;
};

inline std::map<std::string, Measured> RunBenchmarks(int argc, char** argv) {
    std::string format = "console";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.starts_with("--benchmark_format=")) format = arg.substr(19);
    }
    benchmark::Initialize(&argc, argv);
    if (format == "json") TableOut() = stderr;
    Collector collector(format);
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
    return collector.measured;
}

// MiB a second of a benchmark that moves `bytes` an iteration; 0 when it did not run.
inline double MiBps(const std::map<std::string, Measured>& runs, const std::string& name,
                    double bytes) {
    const auto it = runs.find(name);
    if (it == runs.end() || it->second.secondsPerIteration <= 0) return 0;
    return bytes / (1 << 20) / it->second.secondsPerIteration;
}

}  // namespace bench
