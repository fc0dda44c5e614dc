// SPDX-License-Identifier: MIT
// The shape of the growth benchmarks: inputs of 1, 4 and 16 MB, and Google Benchmark's fit of the
// time against the input size, which must come out linear.
#pragma once

#include <benchmark/benchmark.h>

#define ZV_GROWTH(fn)                   \
    BENCHMARK(fn)                       \
        ->RangeMultiplier(4)            \
        ->Range(1 << 20, 16 << 20)      \
        ->Unit(benchmark::kMillisecond) \
        ->Complexity(benchmark::oN)
