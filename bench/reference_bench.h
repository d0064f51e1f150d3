// The floor the byte-path figures stand beside: a mebibyte at a time from the plain C
// reference program (reference_echo) over the same kind of loopback socket.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "bench/bench_support.h"

namespace bench {

inline void BM_ReferenceToSocket(benchmark::State& state) {
    Connection c = Loopback();
    pid_t pid = StartReference("send", c.near);
    std::vector<std::uint8_t> buf(256 * 1024);
    for (auto _ : state) {
        std::size_t got = 0;
        while (got < kMebibyte) {
            ssize_t n = ::recv(c.far, buf.data(), std::min(buf.size(), kMebibyte - got), 0);
            if (n <= 0) Fail("recv from the reference");
            got += static_cast<std::size_t>(n);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMebibyte));
    ::close(c.far);
    StopReference(pid);
}

}  // namespace bench
