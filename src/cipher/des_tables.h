// The tables of the Data Encryption Standard (FIPS 46-3) that the payload cipher needs, exactly as
// the standard prints them: bit numbers count from 1 at the most significant end. E, IP and IP^-1
// are deliberately absent: E is done with shifts and rotations, and IP and IP^-1 are not applied.
#pragma once

#include <cstdint>

namespace des {

// Permuted choice 1: which of the 64 key bits form C (first 28) and D (last 28).
extern const std::uint8_t kPc1[56];
// The left-shift schedule as cumulative rotations: round r rotates the original C and D by
// kRotations[r], so every round key can be made straight from the first CD.
extern const std::uint8_t kRotations[16];
// Permuted choice 2: which of the 56 rotated CD bits form the 48-bit round key.
extern const std::uint8_t kPc2[48];
// S1 to S8, each 4 rows of 16 four-bit values, row by row.
extern const std::uint8_t kSBoxes[8][4][16];
// The permutation P applied to the S-boxes' 32-bit output.
extern const std::uint8_t kP[32];

} // namespace des
