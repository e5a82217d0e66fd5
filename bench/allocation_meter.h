// Counts the heap allocations of the measured part of a benchmark loop, from the counting
// operator new that the benchmark binary links (tests/support/heap/heap_counter.cpp): stop()
// before work that is not measured, start() after it. report() sets the "allocs/op" counter,
// averaged over iterations.
#pragma once

#include <cstdint>

#include <benchmark/benchmark.h>

#include "support/heap/heap_counter.h"

namespace bench {

class AllocationMeter {
public:
    AllocationMeter() : started_(heap::allocations()) {}
    void stop() { counted_ += heap::allocations() - started_; }
    void start() { started_ = heap::allocations(); }
    void report(benchmark::State& state) {
        stop();
        state.counters["allocs/op"] =
            benchmark::Counter(static_cast<double>(counted_), benchmark::Counter::kAvgIterations);
    }

private:
    std::uint64_t started_;
    std::uint64_t counted_ = 0;
};

} // namespace bench
