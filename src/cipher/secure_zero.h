// Clears memory that held key material in a way the optimiser may not drop as a dead store.
#pragma once

#include <cstddef>

inline void secureZero(void* memory, std::size_t n) {
    volatile unsigned char* p = static_cast<volatile unsigned char*>(memory);
    while (n--) *p++ = 0;
}
