// 256 blocks to a batch in AVX2 registers: four 64-block quarters, one in each 64-bit lane. Only
// for translation units compiled with AVX2 enabled; unaligned access to blocks, as with SSE2.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cipher/des_bitslice.h"

namespace des {

struct Avx2Lanes {
    __m256i v;

    static constexpr std::size_t kBlocks = 256;

    static Avx2Lanes broadcast(std::uint64_t x) {
        return {_mm256_set1_epi64x(static_cast<long long>(x))};
    }
    static Avx2Lanes load(const KeyBitMask& mask) {
        return {_mm256_load_si256(reinterpret_cast<const __m256i*>(mask.word))};
    }

    // Block 64q + k to lane q of word k; lanes past n stay empty.
    static void gather(Avx2Lanes (&m)[64], const std::uint8_t* bytes, std::size_t n) {
        for (std::size_t k = 0; k < 64; ++k) {
            long long lane[4];
            for (std::size_t q = 0; q < 4; ++q) {
                const std::size_t block = 64 * q + k;
                lane[q] = 0;
                if (block < n) {
                    std::memcpy(&lane[q], bytes + 8 * block, 8);
                }
            }
            m[k].v = _mm256_set_epi64x(lane[3], lane[2], lane[1], lane[0]);
        }
    }
    static void scatter(const Avx2Lanes (&m)[64], std::uint8_t* bytes, std::size_t n) {
        for (std::size_t k = 0; k < 64 && k < n; ++k) {
            long long lane[4];
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(lane), m[k].v);
            for (std::size_t q = 0; q < 4; ++q) {
                const std::size_t block = 64 * q + k;
                if (block < n) {
                    std::memcpy(bytes + 8 * block, &lane[q], 8);
                }
            }
        }
    }
};

inline Avx2Lanes operator&(Avx2Lanes a, Avx2Lanes b) { return {_mm256_and_si256(a.v, b.v)}; }
inline Avx2Lanes operator|(Avx2Lanes a, Avx2Lanes b) { return {_mm256_or_si256(a.v, b.v)}; }
inline Avx2Lanes operator^(Avx2Lanes a, Avx2Lanes b) { return {_mm256_xor_si256(a.v, b.v)}; }
inline Avx2Lanes operator~(Avx2Lanes a) { return {_mm256_xor_si256(a.v, _mm256_set1_epi32(-1))}; }
inline Avx2Lanes& operator^=(Avx2Lanes& a, Avx2Lanes b) { return a = a ^ b; }
inline Avx2Lanes andNot(Avx2Lanes a, Avx2Lanes b) { return {_mm256_andnot_si256(a.v, b.v)}; }
inline Avx2Lanes shiftRight(Avx2Lanes a, unsigned n) {
    return {_mm256_srl_epi64(a.v, _mm_cvtsi32_si128(static_cast<int>(n)))};
}
inline Avx2Lanes shiftLeft(Avx2Lanes a, unsigned n) {
    return {_mm256_sll_epi64(a.v, _mm_cvtsi32_si128(static_cast<int>(n)))};
}

} // namespace des
