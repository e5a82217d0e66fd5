// The rounds of des_rounds.h with fewer instructions, for bodies too short to bitslice. Two
// changes, neither of which alters a result:
// - The S-P table is widened to 256 entries per S-box, indexed by a whole byte of the XOR with
//   the round key: each six-bit group of E sits in bits 2..7 of a byte there, so the group's
//   entry is repeated for the four values of bits 0..1, and a byte needs no shift and no mask.
// - L and R are kept rotated right by one bit (and so are the table's words), which saves one
//   of the two rotations per round. The 8 KiB table is worked out by the compiler.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "cipher/des_rounds.h"
#include "cipher/des_tables.h"

namespace kestrune {

namespace des {

using ByteTable = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr ByteTable makeByteTable() {
    unsigned pbox[32] = {}; // where bit q of the S-boxes' joint output lands after P
    for (unsigned k = 0; k < 32; ++k) {
        pbox[kP[k] - 1U] = k;
    }
    ByteTable table{};
    for (unsigned s = 0; s < 8; ++s) {
        for (unsigned b = 0; b < 256; ++b) {
            const unsigned i = b >> 2; // the six-bit S-box input
            const unsigned value = kSBoxes[s][((i >> 4) & 2U) | (i & 1U)][(i >> 1) & 15U];
            std::uint32_t word = 0;
            for (unsigned j = 0; j < 4; ++j) {
                if (value & (8U >> j)) {
                    word |= std::uint32_t{1} << (31 - pbox[4 * s + j]);
                }
            }
            table[s][b] = (word >> 1) | (word << 31); // rotated right by one, as L and R are
        }
    }
    return table;
}

inline constexpr ByteTable kByteTable = makeByteTable();

// f(R, K) rotated right by one, from R rotated right by one (rr).
inline std::uint32_t cipherFunctionRotated(const RoundWords& key, std::uint32_t rr) {
    std::uint32_t u = rr ^ key.even;                // groups 1, 3, 5, 7 in bits 2..7 of each byte
    std::uint32_t v = rotateLeft(rr, 4) ^ key.odd; // groups 2, 4, 6, 8
    // Byte by byte from the low end, shifting in place: on x86 each byte is one zero-extending
    // move, with no copies and no masks.
    std::uint32_t f = kByteTable[6][u & 255U] | kByteTable[7][v & 255U];
    f |= kByteTable[4][(u >> 8) & 255U] | kByteTable[5][(v >> 8) & 255U];
    u >>= 16;
    v >>= 16;
    f |= kByteTable[2][u & 255U] | kByteTable[3][v & 255U];
    f |= kByteTable[0][u >> 8] | kByteTable[1][v >> 8];
    return f;
}

// Two blocks side by side, as encryptTwo; the same bytes as encryptOne on each.
inline void encryptTwoByByteTable(const PackedSchedule& ks, std::uint8_t* first, std::uint8_t* second) {
    std::uint32_t left1 = rotateRight(loadBigEndian(first), 1);
    std::uint32_t right1 = rotateRight(loadBigEndian(first + 4), 1);
    std::uint32_t left2 = rotateRight(loadBigEndian(second), 1);
    std::uint32_t right2 = rotateRight(loadBigEndian(second + 4), 1);
    for (std::size_t r = 0; r < 16; r += 2) {
        left1 ^= cipherFunctionRotated(ks.round[r], right1);
        left2 ^= cipherFunctionRotated(ks.round[r], right2);
        right1 ^= cipherFunctionRotated(ks.round[r + 1], left1);
        right2 ^= cipherFunctionRotated(ks.round[r + 1], left2);
    }
    storeBigEndian(first, rotateLeft(right1, 1));
    storeBigEndian(first + 4, rotateLeft(left1, 1));
    storeBigEndian(second, rotateLeft(right2, 1));
    storeBigEndian(second + 4, rotateLeft(left2, 1));
}

inline void encryptOneByByteTable(const PackedSchedule& ks, std::uint8_t* block) {
    std::uint32_t left = rotateRight(loadBigEndian(block), 1);
    std::uint32_t right = rotateRight(loadBigEndian(block + 4), 1);
    for (std::size_t r = 0; r < 16; r += 2) {
        left ^= cipherFunctionRotated(ks.round[r], right);
        right ^= cipherFunctionRotated(ks.round[r + 1], left);
    }
    storeBigEndian(block, rotateLeft(right, 1));
    storeBigEndian(block + 4, rotateLeft(left, 1));
}

} // namespace des

} // namespace kestrune
