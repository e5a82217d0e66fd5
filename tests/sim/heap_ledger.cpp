// Replaces the plain, array, nothrow and sized forms of operator new and delete of the simulator
// (the over-aligned ones keep their own pair; nothing here uses them). Each block carries its
// size and owner in a header, so that delete books it off where it was booked.
#include "sim/heap_ledger.h"

#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

constexpr std::size_t kHeader = alignof(std::max_align_t);
static_assert(kHeader >= sizeof(std::size_t) + 1, "room for size and owner");

sim::heap::Owner current = sim::heap::Owner::Harness;
std::size_t libraryLive = 0;
std::size_t libraryCount = 0;

void* allocate(std::size_t size) noexcept {
    auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
    if (!block) return nullptr;
    *reinterpret_cast<std::size_t*>(block) = size;
    block[sizeof(std::size_t)] = static_cast<unsigned char>(current);
    if (current == sim::heap::Owner::Library) {
        libraryLive += size;
        ++libraryCount;
    }
    return block + kHeader;
}

void release(void* memory) noexcept {
    if (!memory) return;
    unsigned char* block = static_cast<unsigned char*>(memory) - kHeader;
    if (block[sizeof(std::size_t)] == static_cast<unsigned char>(sim::heap::Owner::Library)) {
        libraryLive -= *reinterpret_cast<std::size_t*>(block);
        --libraryCount;
    }
    std::free(block);
}

void* allocateOrThrow(std::size_t size) {
    void* memory = allocate(size);
    if (!memory) throw std::bad_alloc();
    return memory;
}

} // namespace

namespace sim::heap {
std::size_t libraryBytes() { return libraryLive; }
std::size_t libraryBlocks() { return libraryCount; }
Scope::Scope(Owner owner) : saved_(current) { current = owner; }
Scope::~Scope() { current = saved_; }
} // namespace sim::heap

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
