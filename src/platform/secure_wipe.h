// Clears memory that held key material in a way the optimiser may not drop as a dead store: the
// one wipe of the library and its tools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kestrune::platform {

inline void secureWipe(void* memory, std::size_t n) {
#if defined(__GNUC__) || defined(__clang__)
    // An ordinary (fast) clear, then an empty statement that claims to read the memory, so the
    // clear cannot be treated as dead.
    std::memset(memory, 0, n);
    __asm__ __volatile__("" : : "r"(memory) : "memory");
#else
    volatile unsigned char* p = static_cast<volatile unsigned char*>(memory);
    while (n--) *p++ = 0;
#endif
}

// One 32-bit word of key material, in one store rather than four.
inline void secureWipe(std::uint32_t& word) { *static_cast<volatile std::uint32_t*>(&word) = 0; }

} // namespace kestrune::platform
