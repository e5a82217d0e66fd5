// The DES key schedule from precomputed permuted-choice tables: the 16 round keys of an 8-byte
// key, six bits to a byte (the first bit of each group at value 32), exactly as PC-1, the
// cumulative rotations and PC-2 give them bit by bit.
#pragma once

#include <cstdint>

namespace kestrune {

namespace des {

void makeKeySchedule(const std::uint8_t key[8], std::uint8_t (*keySchedule)[8]);

} // namespace des

} // namespace kestrune
