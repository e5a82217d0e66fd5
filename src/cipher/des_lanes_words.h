// 64 blocks to a batch in plain 64-bit words: the bitsliced cipher on any processor.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cipher/des_bitslice.h"

namespace kestrune {

namespace des {

// Built byte by byte, so byte 0 lands in bits 0..7 whatever the processor's byte order or the
// pointer's alignment.
inline std::uint64_t loadLittleEndian64(const std::uint8_t* bytes) {
    std::uint64_t word = 0;
    for (unsigned i = 0; i < 8; ++i) {
        // Widened first, because the shift reaches 56, past the width of a 32-bit int.
        word |= std::uint64_t{bytes[i]} << (8 * i);
    }
    return word;
}

inline void storeLittleEndian64(std::uint8_t* bytes, std::uint64_t word) {
    for (unsigned i = 0; i < 8; ++i) {
        bytes[i] = static_cast<std::uint8_t>(word >> (8 * i));
    }
}

struct WordLanes {
    std::uint64_t w;

    static constexpr std::size_t kBlocks = 64;

    static WordLanes broadcast(std::uint64_t x) { return {x}; }
    // A single 64-bit lane takes only the mask's first word.
    static WordLanes load(const KeyBitMask& mask) { return {mask.word[0]}; }

    // Block k goes to word k; lanes past n stay empty.
    static void gather(WordLanes (&m)[64], const std::uint8_t* bytes, std::size_t n) {
        for (std::size_t k = 0; k < 64; ++k) {
            // With n = 3, words 3 to 63 become zero and nothing past byte 23 is read.
            m[k].w = k < n ? loadLittleEndian64(bytes + 8 * k) : 0;
        }
    }
    static void scatter(const WordLanes (&m)[64], std::uint8_t* bytes, std::size_t n) {
        // Only n bounds this loop, so it must not exceed 64, the size of m.
        for (std::size_t k = 0; k < n; ++k) {
            storeLittleEndian64(bytes + 8 * k, m[k].w);
        }
    }
};

inline WordLanes operator&(WordLanes a, WordLanes b) { return {a.w & b.w}; }
inline WordLanes operator|(WordLanes a, WordLanes b) { return {a.w | b.w}; }
inline WordLanes operator^(WordLanes a, WordLanes b) { return {a.w ^ b.w}; }
inline WordLanes operator~(WordLanes a) { return {~a.w}; }
inline WordLanes& operator^=(WordLanes& a, WordLanes b) { return a = a ^ b; }
// The first operand is the inverted one: a = 12, b = 10 gives 2.
inline WordLanes andNot(WordLanes a, WordLanes b) { return {~a.w & b.w}; }
// Here and in shiftLeft, n must stay below 64.
inline WordLanes shiftRight(WordLanes a, unsigned n) { return {a.w >> n}; }
inline WordLanes shiftLeft(WordLanes a, unsigned n) { return {a.w << n}; }

} // namespace des

} // namespace kestrune
