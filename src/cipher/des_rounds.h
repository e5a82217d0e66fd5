// The 16 DES rounds without IP and IP^-1, over the S-P table and the six-bits-to-a-byte key
// schedule of PayloadCipher. Internal to the payload cipher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/secure_wipe.h"

namespace kestrune {

namespace des {

// One round key as two words lined up with the rotated half, four six-bit groups each:
//   even = K[0] << 26 | K[2] << 18 | K[4] << 10 | K[6] << 2   against R rotated right by 1,
//   odd  = K[1] << 26 | K[3] << 18 | K[5] << 10 | K[7] << 2   against R rotated left by 3.
// Each six-bit window of those rotations is one group of E(R), so one XOR with each word does
// all eight XORs with the round key at once.
struct RoundWords {
    std::uint32_t even;
    std::uint32_t odd;
};

// Key material like the schedule it is packed from: every copy wipes itself when it goes, so
// that no encryption leaves the round keys behind on the stack.
struct PackedSchedule {
    RoundWords round[16];

    PackedSchedule() = default;
    PackedSchedule(const PackedSchedule&) = default;
    PackedSchedule& operator=(const PackedSchedule&) = default;
    // Word by word, so that the stores stay and cost 32 writes, not 128.
    ~PackedSchedule() {
        for (RoundWords& words : round) {
            kestrune::platform::secureWipe(words.even);
            kestrune::platform::secureWipe(words.odd);
        }
    }
};

inline PackedSchedule packSchedule(const std::uint8_t (*keySchedule)[8]) {
    PackedSchedule packed;
    for (std::size_t r = 0; r < 16; ++r) {
        const std::uint8_t* k = keySchedule[r];
        packed.round[r].even = (std::uint32_t{k[0]} << 26) | (std::uint32_t{k[2]} << 18) |
                               (std::uint32_t{k[4]} << 10) | (std::uint32_t{k[6]} << 2);
        packed.round[r].odd = (std::uint32_t{k[1]} << 26) | (std::uint32_t{k[3]} << 18) |
                              (std::uint32_t{k[5]} << 10) | (std::uint32_t{k[7]} << 2);
    }
    return packed;
}

inline std::uint32_t rotateRight(std::uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }
inline std::uint32_t rotateLeft(std::uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

// f(R, K) = P(S(E(R) xor K)): eight look-ups in the S-P table, whose index is the raw six-bit
// S-box input. The OR is a tree so that the look-ups do not wait on one another.
inline std::uint32_t cipherFunction(const std::uint32_t (*sp)[64], const RoundWords& key,
                                    std::uint32_t r) {
    const std::uint32_t u = rotateRight(r, 1) ^ key.even; // groups 1, 3, 5, 7 of E(R) xor K
    const std::uint32_t v = rotateLeft(r, 3) ^ key.odd;   // groups 2, 4, 6, 8
    const std::uint32_t s01 = sp[0][u >> 26] | sp[1][v >> 26];
    const std::uint32_t s23 = sp[2][(u >> 18) & 63U] | sp[3][(v >> 18) & 63U];
    const std::uint32_t s45 = sp[4][(u >> 10) & 63U] | sp[5][(v >> 10) & 63U];
    const std::uint32_t s67 = sp[6][(u >> 2) & 63U] | sp[7][(v >> 2) & 63U];
    return (s01 | s23) | (s45 | s67);
}

// A word in the block's byte order. With GCC or clang on a little-endian machine it is one load
// or store and a byte swap: the byte-by-byte form below gives the same, but with two blocks side
// by side GCC 12 gathers its stores into a vector on the stack, about 40 instructions a block.
inline std::uint32_t loadBigEndian(const std::uint8_t* bytes) {
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::uint32_t word;
    std::memcpy(&word, bytes, sizeof word);
    return __builtin_bswap32(word);
#else
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
#endif
}

inline void storeBigEndian(std::uint8_t* bytes, std::uint32_t word) {
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const std::uint32_t swapped = __builtin_bswap32(word);
    std::memcpy(bytes, &swapped, sizeof swapped);
#else
    bytes[0] = static_cast<std::uint8_t>(word >> 24);
    bytes[1] = static_cast<std::uint8_t>(word >> 16);
    bytes[2] = static_cast<std::uint8_t>(word >> 8);
    bytes[3] = static_cast<std::uint8_t>(word);
#endif
}

// One block in place: L and R straight from the block, the halves exchanged once at the end
// instead of after every round.
inline void encryptOne(const std::uint32_t (*sp)[64], const PackedSchedule& ks,
                       std::uint8_t* block) {
    std::uint32_t left = loadBigEndian(block);
    std::uint32_t right = loadBigEndian(block + 4);
    for (std::size_t r = 0; r < 16; r += 2) {
        left ^= cipherFunction(sp, ks.round[r], right);
        right ^= cipherFunction(sp, ks.round[r + 1], left);
    }
    storeBigEndian(block, right);
    storeBigEndian(block + 4, left);
}

// Two independent blocks, round by round side by side: the rounds of one block are a single
// chain of dependent look-ups, and a second chain beside it keeps the processor busy. The
// result is that of encryptOne on each.
inline void encryptTwo(const std::uint32_t (*sp)[64], const PackedSchedule& ks,
                       std::uint8_t* first, std::uint8_t* second) {
    std::uint32_t left1 = loadBigEndian(first);
    std::uint32_t right1 = loadBigEndian(first + 4);
    std::uint32_t left2 = loadBigEndian(second);
    std::uint32_t right2 = loadBigEndian(second + 4);
    for (std::size_t r = 0; r < 16; r += 2) {
        left1 ^= cipherFunction(sp, ks.round[r], right1);
        left2 ^= cipherFunction(sp, ks.round[r], right2);
        right1 ^= cipherFunction(sp, ks.round[r + 1], left1);
        right2 ^= cipherFunction(sp, ks.round[r + 1], left2);
    }
    storeBigEndian(first, right1);
    storeBigEndian(first + 4, left1);
    storeBigEndian(second, right2);
    storeBigEndian(second + 4, left2);
}

} // namespace des

} // namespace kestrune
