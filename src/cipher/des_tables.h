// The tables of the Data Encryption Standard (FIPS 46-3) that the payload cipher needs, exactly as
// the standard prints them: bit numbers count from 1 at the most significant end. E, IP and IP^-1
// are deliberately absent: E is done with shifts and rotations, and IP and IP^-1 are not applied.
#pragma once

#include <cstdint>

namespace des {

// Permuted choice 1: which of the 64 key bits form C (first 28) and D (last 28).
inline constexpr std::uint8_t kPc1[56] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, //
    10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36, //
    63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22, //
    14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4,
};
// The left-shift schedule as cumulative rotations: round r rotates the original C and D by
// kRotations[r], so every round key can be made straight from the first CD.
inline constexpr std::uint8_t kRotations[16] = {1, 2, 4, 6, 8, 10, 12, 14, 15, 17, 19, 21, 23, 25, 27, 28};
// Permuted choice 2: which of the 56 rotated CD bits form the 48-bit round key.
inline constexpr std::uint8_t kPc2[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, //
    23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,  //
    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48, //
    44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32,
};
// S1 to S8, each 4 rows of 16 four-bit values, row by row.
extern const std::uint8_t kSBoxes[8][4][16];
// The permutation P applied to the S-boxes' 32-bit output.
inline constexpr std::uint8_t kP[32] = {
    16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10, //
    2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25,
};

} // namespace des
