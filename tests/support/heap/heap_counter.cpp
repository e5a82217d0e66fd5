// Replaces every form of the global operator new and delete. Each block carries its size in a
// header just in front of it, so that delete can count it off; over-aligned blocks are moved up
// inside a larger one to the alignment they ask for. Google Benchmark may run more than one thread, so the counts are
// atomic (relaxed: only the totals matter).
#include "support/heap/heap_counter.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

// Two alignment units, so that the header and its owner byte fit on every target (one unit is
// only 8 bytes on 32-bit Windows).
constexpr std::size_t kMallocAlignment = alignof(std::max_align_t);
constexpr std::size_t kHeader = 2 * kMallocAlignment;

std::atomic<std::uint64_t> allocationCount{0};
std::atomic<std::size_t> liveBytes{0};
std::atomic<std::size_t> liveBlocks{0};
std::atomic<std::size_t> peak{0};
std::atomic<heap::ReleaseWatcher> watcher{nullptr};
std::atomic<void*> watcherContext{nullptr};
std::atomic<std::size_t> ownedBytes[2] = {};
std::atomic<std::size_t> ownedBlocks[2] = {};
thread_local heap::Owner currentOwner = heap::Owner::Rest;

struct BlockHeader {
    std::size_t size;
    std::size_t offset; // from the start of the malloc'd block to the caller's memory
    heap::Owner owner;
};
static_assert(sizeof(BlockHeader) <= kHeader, "the header fits in front of the block");

void* allocate(std::size_t size, std::size_t alignment) noexcept {
    // malloc's own alignment, or room to move the block up to a stricter one (aligned_alloc is
    // not everywhere: the Windows runtime lacks it).
    const std::size_t slack = alignment > kMallocAlignment ? alignment : 0;
    auto* raw = static_cast<unsigned char*>(std::malloc(kHeader + slack + size));
    if (!raw) return nullptr;
    unsigned char* memory = raw + kHeader;
    if (slack > 0) {
        const auto at = reinterpret_cast<std::uintptr_t>(memory);
        memory += (alignment - at % alignment) % alignment;
    }
    auto* header = reinterpret_cast<BlockHeader*>(memory - sizeof(BlockHeader));
    header->size = size;
    header->offset = static_cast<std::size_t>(memory - raw);
    header->owner = currentOwner;
    ownedBytes[static_cast<int>(currentOwner)].fetch_add(size, std::memory_order_relaxed);
    ownedBlocks[static_cast<int>(currentOwner)].fetch_add(1, std::memory_order_relaxed);
    allocationCount.fetch_add(1, std::memory_order_relaxed);
    liveBlocks.fetch_add(1, std::memory_order_relaxed);
    const std::size_t live = liveBytes.fetch_add(size, std::memory_order_relaxed) + size;
    std::size_t high = peak.load(std::memory_order_relaxed);
    while (live > high && !peak.compare_exchange_weak(high, live, std::memory_order_relaxed)) {
    }
    return memory;
}

void release(void* memory) noexcept {
    if (!memory) return;
    auto* bytes = static_cast<unsigned char*>(memory);
    const auto* header = reinterpret_cast<const BlockHeader*>(bytes - sizeof(BlockHeader));
    if (heap::ReleaseWatcher watch = watcher.load(std::memory_order_acquire))
        watch(watcherContext.load(std::memory_order_acquire), bytes, header->size);
    liveBytes.fetch_sub(header->size, std::memory_order_relaxed);
    liveBlocks.fetch_sub(1, std::memory_order_relaxed);
    ownedBytes[static_cast<int>(header->owner)].fetch_sub(header->size, std::memory_order_relaxed);
    ownedBlocks[static_cast<int>(header->owner)].fetch_sub(1, std::memory_order_relaxed);
    std::free(bytes - header->offset);
}

void* allocateOrThrow(std::size_t size, std::size_t alignment = kMallocAlignment) {
    if (void* memory = allocate(size, alignment)) return memory;
    throw std::bad_alloc();
}

} // namespace

namespace heap {
Usage usage() {
    return {liveBytes.load(std::memory_order_relaxed), liveBlocks.load(std::memory_order_relaxed)};
}
std::size_t peakBytes() { return peak.load(std::memory_order_relaxed); }
void resetPeak() { peak.store(liveBytes.load(std::memory_order_relaxed), std::memory_order_relaxed); }
std::uint64_t allocations() { return allocationCount.load(std::memory_order_relaxed); }
void countForeignAllocation() { allocationCount.fetch_add(1, std::memory_order_relaxed); }
void watchReleases(ReleaseWatcher releaseWatcher, void* context) {
    watcherContext.store(context, std::memory_order_release);
    watcher.store(releaseWatcher, std::memory_order_release);
}
Usage usageOf(Owner owner) {
    const int i = static_cast<int>(owner);
    return {ownedBytes[i].load(std::memory_order_relaxed), ownedBlocks[i].load(std::memory_order_relaxed)};
}
Scope::Scope(Owner owner) : saved_(currentOwner) { currentOwner = owner; }
Scope::~Scope() { currentOwner = saved_; }
} // namespace heap

void* operator new(std::size_t size) { return allocateOrThrow(size); }
void* operator new[](std::size_t size) { return allocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, kMallocAlignment); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, kMallocAlignment); }
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocateOrThrow(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocateOrThrow(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(alignment));
}

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
