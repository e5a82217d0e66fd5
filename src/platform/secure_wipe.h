// Clears memory that held key material in a way the optimiser may not drop as a dead store: the
// one wipe of the library and its tools.
#pragma once

#include <cstddef>

namespace kestrune::platform {

inline void secureWipe(void* memory, std::size_t n) {
    volatile unsigned char* p = static_cast<volatile unsigned char*>(memory);
    while (n--) *p++ = 0;
}

} // namespace kestrune::platform
