// 128 blocks to a batch in SSE2 registers: two 64-block halves side by side, one in each 64-bit
// lane. Only for translation units compiled with SSE2 enabled. Every memory access to blocks is
// unaligned (packet bodies start anywhere), and the key masks are aligned by their type.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

#include "cipher/des_bitslice.h"

namespace kestrune {

namespace des {

struct Sse2Lanes {
    __m128i v;

    static constexpr std::size_t kBlocks = 128;

    static Sse2Lanes broadcast(std::uint64_t x) {
        return {_mm_set_epi32(static_cast<int>(x >> 32), static_cast<int>(x),
                              static_cast<int>(x >> 32), static_cast<int>(x))};
    }
    static Sse2Lanes load(const KeyBitMask& mask) {
        return {_mm_load_si128(reinterpret_cast<const __m128i*>(mask.word))};
    }

    // Block k to the low lane of word k, block 64 + k to its high lane; lanes past n stay empty.
    static void gather(Sse2Lanes (&m)[64], const std::uint8_t* bytes, std::size_t n) {
        for (std::size_t k = 0; k < 64; ++k) {
            const __m128i low = k < n ? _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + 8 * k))
                                      : _mm_setzero_si128();
            const __m128i high = 64 + k < n
                                     ? _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + 8 * (64 + k)))
                                     : _mm_setzero_si128();
            m[k].v = _mm_unpacklo_epi64(low, high);
        }
    }
    static void scatter(const Sse2Lanes (&m)[64], std::uint8_t* bytes, std::size_t n) {
        for (std::size_t k = 0; k < 64 && k < n; ++k) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(bytes + 8 * k), m[k].v);
            if (64 + k < n) {
                _mm_storel_epi64(reinterpret_cast<__m128i*>(bytes + 8 * (64 + k)),
                                 _mm_unpackhi_epi64(m[k].v, m[k].v));
            }
        }
    }
};

inline Sse2Lanes operator&(Sse2Lanes a, Sse2Lanes b) { return {_mm_and_si128(a.v, b.v)}; }
inline Sse2Lanes operator|(Sse2Lanes a, Sse2Lanes b) { return {_mm_or_si128(a.v, b.v)}; }
inline Sse2Lanes operator^(Sse2Lanes a, Sse2Lanes b) { return {_mm_xor_si128(a.v, b.v)}; }
inline Sse2Lanes operator~(Sse2Lanes a) { return {_mm_xor_si128(a.v, _mm_set1_epi32(-1))}; }
inline Sse2Lanes& operator^=(Sse2Lanes& a, Sse2Lanes b) { return a = a ^ b; }
inline Sse2Lanes andNot(Sse2Lanes a, Sse2Lanes b) { return {_mm_andnot_si128(a.v, b.v)}; }
inline Sse2Lanes shiftRight(Sse2Lanes a, unsigned n) {
    return {_mm_srl_epi64(a.v, _mm_cvtsi32_si128(static_cast<int>(n)))};
}
inline Sse2Lanes shiftLeft(Sse2Lanes a, unsigned n) {
    return {_mm_sll_epi64(a.v, _mm_cvtsi32_si128(static_cast<int>(n)))};
}

} // namespace des

} // namespace kestrune
