#pragma once

// BENCHMARK_MAIN for a benchmark program that hosts the loopback servers: the process keeps the
// daemon's two malloc arenas, set before Google Benchmark or the program starts any thread.

#include <benchmark/benchmark.h>

#include "support/allocator.hpp"

#define VELMOR_SERVER_BENCHMARK_MAIN()                                    \
  int main(int argc, char** argv) {                                       \
    velmor::support::keep_two_malloc_arenas();                            \
    benchmark::Initialize(&argc, argv);                                   \
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;     \
    benchmark::RunSpecifiedBenchmarks();                                  \
    benchmark::Shutdown();                                                \
    return 0;                                                             \
  }                                                                       \
  int main(int, char**)
