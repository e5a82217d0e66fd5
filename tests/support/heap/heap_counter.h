// The heap of the executable that links heap_counter.cpp, counted by its replacement of the
// global operator new and delete: every allocation (what the benchmarks report per operation,
// so that a stray allocation on a hot path shows as a number) and the bytes and blocks live
// now (what the soak runs compare at their checkpoints to show that memory does not grow, and the
// heap tests to see that an object was deleted, not leaked).
// Link it into one executable only: it replaces the allocation functions of the whole program.
#pragma once

#include <cstddef>
#include <cstdint>

namespace heap {

struct Usage {
    std::size_t liveBytes = 0;
    std::size_t liveBlocks = 0;
};

Usage usage();
// The most live bytes since the last reset.
std::size_t peakBytes();
void resetPeak();

// Every operator new (all forms) since the program started, plus what other libraries report
// through countForeignAllocation (ENet's allocator callbacks).
std::uint64_t allocations();
void countForeignAllocation();

// Called with every block just before it is given back, while its bytes are still readable: how
// a test sees what a block held when it was freed. nullptr stops watching. Not for programs that
// allocate from several threads while it is set.
using ReleaseWatcher = void (*)(void* context, const unsigned char* block, std::size_t size);
void watchReleases(ReleaseWatcher watcher, void* context);
// Whose a block is: each one is booked to the owner that the innermost Scope of its thread names
// when it is taken (Rest where none does), and counted off there when it is freed. What the
// simulator needs to compare the library's heap with its baseline while the harness around it
// allocates as it likes.
enum class Owner : unsigned char { Rest, Library };
Usage usageOf(Owner owner);

class Scope {
public:
    explicit Scope(Owner owner);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    Owner saved_;
};

} // namespace heap
