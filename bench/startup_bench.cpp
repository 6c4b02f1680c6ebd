#include "core/result.hpp"

#include <benchmark/benchmark.h>

// Baseline: the cost of passing an error value through one early return.
static void bm_result_error_path(benchmark::State& state)
{
    for (auto _ : state) {
        pelmor::Result<int> result = pelmor::fail("x");
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(bm_result_error_path);
