// Heap allocations made by this benchmark binary, counted by its replacement of the global
// operator new (heap_counter.cpp). Benchmarks report them per operation, so that a stray
// allocation on a hot path shows up as a number instead of hiding in the time.
#pragma once

#include <cstdint>

#include <benchmark/benchmark.h>

namespace bench {

// Every operator new (all forms) since the program started, plus what other libraries report
// through countForeignAllocation (ENet's allocator callbacks).
std::uint64_t heapAllocations();
void countForeignAllocation();

// Counts the allocations of the measured part of a benchmark loop: stop() before work that is not
// measured, start() after it. report() sets the "allocs/op" counter, averaged over iterations.
class AllocationMeter {
public:
    AllocationMeter() : started_(heapAllocations()) {}
    void stop() { counted_ += heapAllocations() - started_; }
    void start() { started_ = heapAllocations(); }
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
