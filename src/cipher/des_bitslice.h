// Bitsliced DES without IP and IP^-1: many blocks at once, one bit of every block in each lane
// word. A body's blocks are independent (no chaining), so a batch of 64 blocks becomes 64 words
// ("slices"), word i holding one bit of each block; E and P are then only a choice of which
// words to use, and each S-box is a circuit of logic gates (des_sbox_circuits.h) over whole words.
// The cost is per batch, not per block: worth it for long bodies only. Internal to the payload
// cipher; the lane types (64-bit words and SSE2 registers) are in des_lanes_*.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cipher/des_sbox_circuits.h"
#include "cipher/des_tables.h"

namespace kestrune {

namespace des {

// One round-key bit as a lane mask: all ones or all zeros, wide enough for every lane type.
struct alignas(32) KeyBitMask {
    std::uint64_t word[4];
};

// The 16 round keys of the current schedule, one mask per key bit, in the order of the
// round key's 48 bits (the first six feed S1).
struct BitslicedSchedule {
    KeyBitMask bit[16][48];
};

// Bit n (1 = most significant bit of byte 0) of a block loaded as a little-endian 64-bit word.
constexpr unsigned littleEndianBit(unsigned n) { return 8 * ((n - 1) / 8) + 7 - (n - 1) % 8; }

// After transposeSlices, word i holds bit 63 - i of each little-endian block word.
constexpr unsigned sliceOf(unsigned n) { return 63 - littleEndianBit(n); }

// The bit of R (1..32) that E feeds to input k (0..5) of S-box s (0..7): the groups of E are
// runs of six neighbouring bits, wrapping from bit 32 to bit 1.
constexpr unsigned expansionBit(unsigned s, unsigned k) { return (4 * s + k + 31) % 32 + 1; }

// Where P sends output j (0 = most significant) of S-box s: a bit number 1..32 of f.
constexpr unsigned permutedBit(unsigned s, unsigned j) {
    unsigned k = 0;
    while (kP[k] != 4 * s + j + 1) {
        ++k;
    }
    return k + 1;
}

// Which slice holds each bit of L and R (bit numbers 1..32 of each half, at index 0..31).
struct HalfSlices {
    unsigned char left[32];
    unsigned char right[32];
};
constexpr HalfSlices makeHalfSlices() {
    HalfSlices h{};
    for (unsigned i = 0; i < 32; ++i) {
        h.left[i] = static_cast<unsigned char>(sliceOf(i + 1));
        h.right[i] = static_cast<unsigned char>(sliceOf(i + 33));
    }
    return h;
}
inline constexpr HalfSlices kHalfSlices = makeHalfSlices();

// A 64 x 64 bit matrix transposed in place, over V's 64-bit lanes independently: afterwards bit
// b of word i is what bit 63 - i of word 63 - b was. Its own inverse.
template <class V>
inline void transposeSlices(V (&m)[64]) {
    std::uint64_t mask = 0x00000000FFFFFFFFULL;
    for (unsigned j = 32; j != 0; j >>= 1, mask ^= mask << j) {
        const V laneMask = V::broadcast(mask);
        for (unsigned k = 0; k < 64; k = (k + j + 1) & ~j) {
            const V t = (m[k] ^ shiftRight(m[k + j], j)) & laneMask;
            m[k] = m[k] ^ t;
            m[k + j] = m[k + j] ^ shiftLeft(t, j);
        }
    }
}

template <unsigned S, class V>
inline void sboxCircuit(V a1, V a2, V a3, V a4, V a5, V a6, V& o1, V& o2, V& o3, V& o4) {
    if constexpr (S == 0) s1(a1, a2, a3, a4, a5, a6, o1, o2, o3, o4);
    if constexpr (S == 1) s2(a1, a2, a3, a4, a5, a6, o1, o2, o3, o4);
    if constexpr (S == 2) s3(a1, a2, a3, a4, a5, a6, o1, o2, o3, o4);
    if constexpr (S == 3) s4(a1, a2, a3, a4, a5, a6, o1, o2, o3, o4);
    if constexpr (S == 4) s5(a1, a2, a3, a4, a5, a6, o1, o2, o3, o4);
    if constexpr (S == 5) s6(a1, a2, a3, a4, a5, a6, o1, o2, o3, o4);
    if constexpr (S == 6) s7(a1, a2, a3, a4, a5, a6, o1, o2, o3, o4);
    if constexpr (S == 7) s8(a1, a2, a3, a4, a5, a6, o1, o2, o3, o4);
}

// target ^= the part of f(source, K) that S-box S makes. Halves are indexed by bit number - 1.
// Every index below is a constant of the compiler's: nothing of this is computed while encrypting.
template <unsigned S, class V>
inline void sboxStep(V (&target)[32], const V (&source)[32], const KeyBitMask* key) {
    constexpr unsigned e0 = expansionBit(S, 0) - 1, e1 = expansionBit(S, 1) - 1,
                       e2 = expansionBit(S, 2) - 1, e3 = expansionBit(S, 3) - 1,
                       e4 = expansionBit(S, 4) - 1, e5 = expansionBit(S, 5) - 1;
    constexpr unsigned p0 = permutedBit(S, 0) - 1, p1 = permutedBit(S, 1) - 1,
                       p2 = permutedBit(S, 2) - 1, p3 = permutedBit(S, 3) - 1;
    const KeyBitMask* k = key + 6 * S;
    sboxCircuit<S>(source[e0] ^ V::load(k[0]), source[e1] ^ V::load(k[1]),
                   source[e2] ^ V::load(k[2]), source[e3] ^ V::load(k[3]),
                   source[e4] ^ V::load(k[4]), source[e5] ^ V::load(k[5]), target[p0],
                   target[p1], target[p2], target[p3]);
}

template <class V>
inline void feistel(V (&target)[32], const V (&source)[32], const KeyBitMask* key) {
    sboxStep<0>(target, source, key);
    sboxStep<1>(target, source, key);
    sboxStep<2>(target, source, key);
    sboxStep<3>(target, source, key);
    sboxStep<4>(target, source, key);
    sboxStep<5>(target, source, key);
    sboxStep<6>(target, source, key);
    sboxStep<7>(target, source, key);
}

// The 16 rounds over transposed slices, in place: L and R straight from the block, the halves
// exchanged once at the end, as in the one-block code.
template <class V>
inline void roundsOverSlices(V (&m)[64], const BitslicedSchedule& ks) {
    V left[32];
    V right[32];
    for (unsigned i = 0; i < 32; ++i) {
        left[i] = m[kHalfSlices.left[i]];
        right[i] = m[kHalfSlices.right[i]];
    }
    for (unsigned r = 0; r < 16; r += 2) {
        feistel(left, right, ks.bit[r]);
        feistel(right, left, ks.bit[r + 1]);
    }
    for (unsigned i = 0; i < 32; ++i) {
        m[kHalfSlices.left[i]] = right[i];
        m[kHalfSlices.right[i]] = left[i];
    }
}

// Encrypts `blocks` 8-byte blocks in place, V::kBlocks at a time; a last, shorter batch runs
// with empty lanes. V::gather and V::scatter move blocks between memory and the 64 lane words.
template <class V>
inline void encryptBitsliced(std::uint8_t* bytes, std::size_t blocks, const BitslicedSchedule& ks) {
    while (blocks > 0) {
        const std::size_t n = blocks < V::kBlocks ? blocks : V::kBlocks;
        V m[64];
        V::gather(m, bytes, n);
        transposeSlices(m);
        roundsOverSlices(m, ks);
        transposeSlices(m);
        V::scatter(m, bytes, n);
        bytes += 8 * n;
        blocks -= n;
    }
}

} // namespace des

} // namespace kestrune
