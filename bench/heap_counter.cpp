// The counting replacement of the global allocation functions: malloc and free underneath, one
// increment per allocation. The benchmarks run on one thread, but Google Benchmark may not, so
// the count is atomic (relaxed: only the total matters).
#include "heap_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Constant-initialized, so it is ready even for allocations made by the constructors of globals in
// other source files.
std::atomic<std::uint64_t> allocations{0};

// Counts the attempt before malloc runs, so a failed allocation is counted too. A size of 0
// becomes 1 because malloc(0) may return null, which the throwing forms below would take for
// exhausted memory.
void* allocate(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size != 0 ? size : 1);
}

// The aligned counterpart of allocate(). For 100 bytes at alignment 64, (100 + 63) / 64 * 64 gives
// 128; a size of 0 rounds to 0 and is replaced by one full alignment unit.
void* allocateAligned(std::size_t size, std::align_val_t alignment) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    const auto align = static_cast<std::size_t>(alignment);
    // aligned_alloc wants a size that is a multiple of the alignment.
    const std::size_t rounded = (size + align - 1) / align * align;
    return std::aligned_alloc(align, rounded != 0 ? rounded : align);
}

} // namespace

namespace bench {

// The total only grows and is never reset, so a caller measures a stretch of code by subtracting
// two readings.
std::uint64_t heapAllocations() { return allocations.load(std::memory_order_relaxed); }

void countForeignAllocation() { allocations.fetch_add(1, std::memory_order_relaxed); }

} // namespace bench

// The throwing forms turn a null result into std::bad_alloc, as callers of plain new do not test
// for null.
void* operator new(std::size_t size) {
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}
// The nothrow forms hand the null through instead, and the caller has to test for it.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
    if (void* p = allocateAligned(size, alignment)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    if (void* p = allocateAligned(size, alignment)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment,
                     const std::nothrow_t&) noexcept {
    return allocateAligned(size, alignment);
}

// Memory from malloc and from aligned_alloc is both released with free, so every form of delete
// can ignore the size and alignment it is given. Replacing new and delete together keeps each
// pointer with the allocator it came from. Releases are not counted: the figure is allocations
// made, not memory still held.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
