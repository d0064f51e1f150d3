// How every benchmark program ends: its figures in one table, each beside the reference it is
// read against (measured in the same run: this machine's speed drifts too much for figures of
// different runs to compare), the target it is held to, and whether it met it.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace bench {

enum class Result { kMet, kNotMet, kNoTarget };

struct Figure {
    std::string name;       // what was measured
    std::string value;      // what it came to
    std::string reference;  // what it is read against, from the same run
    std::string target;     // what it should come to; empty: none is set
    Result result = Result::kNoTarget;
};

inline Result Meets(bool met) {
    return met ? Result::kMet : Result::kNotMet;
}

inline std::string Format(const char* format, double value) {
    char text[96];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Where the tables go: standard output, or standard error while standard output carries a
// machine-readable report (--benchmark_format=json).
inline std::FILE*& TableOut() {
    static std::FILE* out = stdout;
    return out;
}

// A table's heading, then its figures one by one, as they are measured.
inline void PrintHeading(const char* title) {
    std::fprintf(TableOut(), "\n%-46s %-22s %-40s %-30s %s\n", title, "figure",
                 "reference (same run)", "target", "result");
    std::fflush(TableOut());
}
inline void PrintFigure(const Figure& f) {
    const char* result = f.result == Result::kMet      ? "met"
                         : f.result == Result::kNotMet ? "NOT MET"
                                                       : "-";
    std::fprintf(TableOut(), "%-46s %-22s %-40s %-30s %s\n", f.name.c_str(), f.value.c_str(),
                 f.reference.c_str(), f.target.empty() ? "none set" : f.target.c_str(), result);
    std::fflush(TableOut());
}

// The table, headed by `title`; returns how many figures missed their targets.
inline int PrintFigures(const char* title, const std::vector<Figure>& figures) {
    PrintHeading(title);
    int missed = 0;
    for (const Figure& f : figures) {
        PrintFigure(f);
        if (f.result == Result::kNotMet) ++missed;
    }
    return missed;
}

}  // namespace bench
