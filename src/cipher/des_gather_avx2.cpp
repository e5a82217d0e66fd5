// The byte-table rounds (des_byte_table.h) over eight blocks at once in AVX2 registers: one
// 32-bit lane per block, and each round's eight table look-ups done as eight gathers of eight.
// Built with AVX2 enabled (see CMakeLists.txt); called only when the processor has it. Blocks
// are read and written unaligned; on 32-bit Windows the entry realigns the stack.
#include "cipher/des_bitsliced_paths.h"

#if defined(__AVX2__)
#include <immintrin.h>

#include <cstring>

#include "cipher/des_byte_table.h"

namespace des {
namespace {

inline __m256i rotateLeftLanes(__m256i x, int n) {
    return _mm256_or_si256(_mm256_slli_epi32(x, n), _mm256_srli_epi32(x, 32 - n));
}

inline __m256i lookUp(unsigned box, __m256i byteIndex) {
    return _mm256_i32gather_epi32(reinterpret_cast<const int*>(kByteTable[box].data()), byteIndex, 4);
}

// f(R, K) rotated right by one, for eight halves rotated right by one.
inline __m256i cipherFunctionLanes(const RoundWords& key, __m256i rr) {
    const __m256i bytes = _mm256_set1_epi32(255);
    const __m256i u = _mm256_xor_si256(rr, _mm256_set1_epi32(static_cast<int>(key.even)));
    const __m256i v = _mm256_xor_si256(rotateLeftLanes(rr, 4), _mm256_set1_epi32(static_cast<int>(key.odd)));
    const __m256i s01 = _mm256_or_si256(lookUp(0, _mm256_srli_epi32(u, 24)), lookUp(1, _mm256_srli_epi32(v, 24)));
    const __m256i s23 = _mm256_or_si256(lookUp(2, _mm256_and_si256(_mm256_srli_epi32(u, 16), bytes)),
                                        lookUp(3, _mm256_and_si256(_mm256_srli_epi32(v, 16), bytes)));
    const __m256i s45 = _mm256_or_si256(lookUp(4, _mm256_and_si256(_mm256_srli_epi32(u, 8), bytes)),
                                        lookUp(5, _mm256_and_si256(_mm256_srli_epi32(v, 8), bytes)));
    const __m256i s67 = _mm256_or_si256(lookUp(6, _mm256_and_si256(u, bytes)), lookUp(7, _mm256_and_si256(v, bytes)));
    return _mm256_or_si256(_mm256_or_si256(s01, s23), _mm256_or_si256(s45, s67));
}

inline __m256i rotateRightLanesByOne(__m256i x) {
    return _mm256_or_si256(_mm256_srli_epi32(x, 1), _mm256_slli_epi32(x, 31));
}

// Eight blocks (64 bytes) in place.
inline void encryptEight(const PackedSchedule& ks, std::uint8_t* blocks) {
    // Each 32-bit word big-endian: swap the bytes of every lane.
    const __m256i swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, //
                                          3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    const __m256i a = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(blocks)), swap);
    const __m256i b = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(blocks + 32)), swap);
    // Even words are the L halves, odd ones the R halves (lanes hold blocks 0 1 4 5 2 3 6 7).
    __m256i left = rotateRightLanesByOne(_mm256_castps_si256(
        _mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), _MM_SHUFFLE(2, 0, 2, 0))));
    __m256i right = rotateRightLanesByOne(_mm256_castps_si256(
        _mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), _MM_SHUFFLE(3, 1, 3, 1))));
    for (unsigned r = 0; r < 16; r += 2) {
        left = _mm256_xor_si256(left, cipherFunctionLanes(ks.round[r], right));
        right = _mm256_xor_si256(right, cipherFunctionLanes(ks.round[r + 1], left));
    }
    left = rotateLeftLanes(left, 1);
    right = rotateLeftLanes(right, 1);
    // R then L for each block, which exchanges the halves; back to the blocks' order.
    const __m256i first = _mm256_shuffle_epi8(_mm256_unpacklo_epi32(right, left), swap);
    const __m256i second = _mm256_shuffle_epi8(_mm256_unpackhi_epi32(right, left), swap);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(blocks), first);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(blocks + 32), second);
}

} // namespace

bool gatherAvx2Built() { return true; }

#if defined(__i386__)
__attribute__((force_align_arg_pointer))
#endif
void encryptGatherAvx2(std::uint8_t* bytes, std::size_t blocks, const PackedSchedule& ks) {
    for (; blocks >= 8; blocks -= 8, bytes += 64) {
        encryptEight(ks, bytes);
    }
    if (blocks > 0) {
        std::uint8_t rest[64] = {};
        std::memcpy(rest, bytes, 8 * blocks);
        encryptEight(ks, rest);
        std::memcpy(bytes, rest, 8 * blocks);
    }
}

} // namespace des

#else

namespace des {

bool gatherAvx2Built() { return false; }
void encryptGatherAvx2(std::uint8_t*, std::size_t, const PackedSchedule&) {}

} // namespace des

#endif
