// SPDX-License-Identifier: MIT
// Timing of the benchmarks that give their figures as ratios against an anchor run in the same
// process: the processor time of the calling thread (the machine is shared, and its wall clock
// counts the other programs' time too), the mean of a Google Benchmark loop, and the anchors'
// times by name.
#pragma once

#include <benchmark/benchmark.h>

#include <ctime>
#include <map>
#include <string>

namespace zv::bench {

inline double ThreadSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Runs a Google Benchmark loop and gives the mean processor time per call in seconds.
template <typename Body>
double TimedLoop(benchmark::State& state, Body body)
{
    const double start = ThreadSeconds();
    for (auto _ : state) body();
    const double elapsed = ThreadSeconds() - start;
    return state.iterations() ? elapsed / static_cast<double>(state.iterations()) : 0;
}

// The mean time per call of each anchor measured so far, by name (one map for the whole program:
// anchors are named apart).
inline std::map<std::string, double>& AnchorTimes()
{
    static std::map<std::string, double> times;
    return times;
}

// The counter x_anchor: seconds against the anchor's time, once the anchor has run.
inline void SetRatio(benchmark::State& state, const std::string& anchor, double seconds)
{
    const auto it = AnchorTimes().find(anchor);
    if (it != AnchorTimes().end() && it->second > 0) state.counters["x_anchor"] = seconds / it->second;
}

}  // namespace zv::bench
