// Where the payload cipher takes the memory for its two tables. Production uses malloc and free;
// tests install an allocator that fails on demand, to reach initCipher's failure paths.
#pragma once

#include <cstddef>

namespace kestrune {

struct CipherAllocator {
    void* (*allocate)(std::size_t bytes);
    void (*release)(void* memory);
};

// malloc and free.
CipherAllocator defaultCipherAllocator();
// Used by the next initCipher. Tables already held are later released by the allocator that
// made them, so changing it while they exist is harmless.
void setCipherAllocator(const CipherAllocator& allocator);

} // namespace kestrune
