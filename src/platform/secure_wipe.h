// Clears memory that held key material in a way the optimiser may not drop as a dead store: the
// one wipe of the library and its tools.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrune::platform {

inline void secureWipe(void* memory, std::size_t n) {
    volatile unsigned char* p = static_cast<volatile unsigned char*>(memory);
    while (n--) *p++ = 0;
}

// One 32-bit word of key material, in one store rather than four.
inline void secureWipe(std::uint32_t& word) { *static_cast<volatile std::uint32_t*>(&word) = 0; }

} // namespace kestrune::platform
