// Replaces the global operator new and delete of this executable (only the plain and array forms
// and their nothrow and sized variants; the over-aligned ones keep their own pair). Each block
// carries its size in a header, so that delete can count it off.
#include "heap/heap_counter.h"

#include <cstdlib>
#include <new>

namespace {

constexpr std::size_t kHeader = alignof(std::max_align_t);

std::size_t liveBytes = 0;
std::size_t liveBlocks = 0;
std::size_t peak = 0;
heap::ReleaseWatcher watcher = nullptr;
void* watcherContext = nullptr;

void* allocate(std::size_t size) noexcept {
    auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
    if (!block) return nullptr;
    *reinterpret_cast<std::size_t*>(block) = size;
    liveBytes += size;
    ++liveBlocks;
    if (liveBytes > peak) peak = liveBytes;
    return block + kHeader;
}

void release(void* memory) noexcept {
    if (!memory) return;
    unsigned char* block = static_cast<unsigned char*>(memory) - kHeader;
    const std::size_t size = *reinterpret_cast<std::size_t*>(block);
    if (watcher) watcher(watcherContext, static_cast<const unsigned char*>(memory), size);
    liveBytes -= size;
    --liveBlocks;
    std::free(block);
}

void* allocateOrThrow(std::size_t size) {
    void* memory = allocate(size);
    if (!memory) throw std::bad_alloc();
    return memory;
}

} // namespace

namespace heap {
Usage usage() { return {liveBytes, liveBlocks}; }
std::size_t peakBytes() { return peak; }
void resetPeak() { peak = liveBytes; }
void watchReleases(ReleaseWatcher releaseWatcher, void* context) {
    watcher = releaseWatcher;
    watcherContext = context;
}
} // namespace heap

void* operator new(std::size_t size) { return allocateOrThrow(size); }
void* operator new[](std::size_t size) { return allocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* memory) noexcept { release(memory); }
void operator delete[](void* memory) noexcept { release(memory); }
void operator delete(void* memory, std::size_t) noexcept { release(memory); }
void operator delete[](void* memory, std::size_t) noexcept { release(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { release(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { release(memory); }
