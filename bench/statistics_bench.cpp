// What a host pays to read the statistics: one call that fills the struct, as a game would
// each frame for its network overlay. allocs/op must be 0.
#include <benchmark/benchmark.h>

#include "allocation_meter.h"
#include "kestrune/observe.h"
#include "kestrune_loopback.h"

namespace {

void BM_Statistics_Kestrune(benchmark::State& state) {
    bench::QuietStdout quiet;
    bench::KestruneLoopback loopback;
    if (!loopback.ok()) {
        state.SkipWithError("login on loopback failed");
        return;
    }
    kestrune_statistics statistics;
    bench::AllocationMeter allocations;
    for (auto _ : state) {
        statistics.size = sizeof statistics;
        if (kestrune_cxx_get_statistics(&loopback.host(), &statistics) != 0) {
            state.SkipWithError("the statistics were refused");
            break;
        }
        benchmark::DoNotOptimize(statistics);
    }
    allocations.report(state);
}
BENCHMARK(BM_Statistics_Kestrune);

} // namespace
