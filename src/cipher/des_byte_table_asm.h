// The byte-table rounds of des_byte_table.h written out for x86-64 (GCC or clang inline
// assembly, the compiler choosing the registers), 22 instructions a round where GCC makes about
// 32 of the C++. The bytes are those of encryptOneByByteTable.
//
// Two things cost GCC the difference. A byte is taken whole from %ah-%dh only by an instruction
// without a REX prefix, so the word it comes from must be in %rax-%rdx and the index it goes to
// in one of the eight legacy registers ("Q" and "R" below); GCC does not plan for that and copies
// around the extractions. And every round rotates a copy of the half for v. Here each half is
// kept widened, x | rotl(x, 4) << 32, with a table of 64-bit entries widened the same way, so
// that u and v come out of one 64-bit XOR with the round key and no rotation is left. A round:
//    2  uv = r ^ (K(even) | K(odd) << 32)
//   11  eight bytes taken from the low end: seven byte moves and four shifts
//    8  eight look-ups, each XORed straight into l or into acc by turns
//    1  acc into l: the round waits on four XORs after the last load instead of eight
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "cipher/des_byte_table.h"
#include "cipher/des_rounds.h"

namespace kestrune {

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KESTRUNE_BYTE_TABLE_ASM 1
#endif

namespace des {

#if defined(KESTRUNE_BYTE_TABLE_ASM)

constexpr bool byteTableAsmBuilt() { return true; }

// Each entry of the byte table, t, as one 64-bit word: t in the low half, t rotated left by 4 in
// the high half. A half kept that way, x | rotl(x, 4) << 32, stays that way under XORs of such
// entries, and one 64-bit XOR with a round's two key words (even in the low half, odd in the
// high, as RoundWords lies in memory) gives u and v of cipherFunctionRotated in one register.
using WideByteTable = std::array<std::array<std::uint64_t, 256>, 8>;

constexpr WideByteTable makeWideByteTable() {
    WideByteTable table{};
    for (unsigned s = 0; s < 8; ++s) {
        for (unsigned b = 0; b < 256; ++b) {
            const std::uint32_t t = kByteTable[s][b];
            table[s][b] = (std::uint64_t{(t << 4) | (t >> 28)} << 32) | t;
        }
    }
    return table;
}

inline constexpr WideByteTable kWideByteTable = makeWideByteTable();

static_assert(offsetof(RoundWords, odd) == offsetof(RoundWords, even) + 4,
              "one 64-bit load takes both words of a round key, even in the low half");

inline std::uint64_t widen(std::uint32_t x) { return (std::uint64_t{rotateLeft(x, 4)} << 32) | x; }

// l ^= f(R, K), both halves rotated right by one and widened. The bytes of u (the low half) feed
// tables 6, 4, 2, 0 from the low end, those of v (the high half) tables 7, 5, 3, 1; table s
// starts at byte 2048 * s.
inline void roundByByteTableAsm(std::uint64_t& l, std::uint64_t r, const RoundWords& key) {
    std::uint64_t uv;
    std::uint64_t index;
    std::uint64_t acc;
    __asm__("movq %[r], %[uv]\n\t"
            "xorq %[even], %[uv]\n\t" // and odd, the word after it
            "movzbl %b[uv], %k[index]\n\t"
            "xorq 0x3000(%[table],%[index],8), %[l]\n\t"
            "movzbl %h[uv], %k[index]\n\t"
            "movq 0x2000(%[table],%[index],8), %[acc]\n\t"
            "shrq $16, %[uv]\n\t"
            "movzbl %b[uv], %k[index]\n\t"
            "xorq 0x1000(%[table],%[index],8), %[l]\n\t"
            "movzbl %h[uv], %k[index]\n\t"
            "xorq (%[table],%[index],8), %[acc]\n\t"
            "shrq $16, %[uv]\n\t"
            "movzbl %b[uv], %k[index]\n\t"
            "xorq 0x3800(%[table],%[index],8), %[l]\n\t"
            "movzbl %h[uv], %k[index]\n\t"
            "xorq 0x2800(%[table],%[index],8), %[acc]\n\t"
            "shrq $16, %[uv]\n\t"
            "movzbl %b[uv], %k[index]\n\t"
            "xorq 0x1800(%[table],%[index],8), %[l]\n\t"
            "shrq $8, %[uv]\n\t"
            "xorq 0x800(%[table],%[uv],8), %[acc]\n\t"
            "xorq %[acc], %[l]"
            : [l] "+&r"(l), [uv] "=&Q"(uv), [index] "=&R"(index), [acc] "=&r"(acc)
            : [r] "r"(r), [even] "m"(key.even), "m"(key.odd), [table] "r"(kWideByteTable.data()),
              "m"(kWideByteTable)
            : "cc");
}

// N blocks side by side (four, and two or one for what is left of a body): a round is a chain of
// about eleven cycles (the shifts, a load, the XORs), so two chains leave the processor idle
// half the time; four fill it.
template <std::size_t N>
inline void encryptSideBySideByByteTableAsm(const PackedSchedule& ks, std::uint8_t* blocks) {
    std::uint64_t left[N];
    std::uint64_t right[N];
#pragma GCC unroll 8
    for (std::size_t b = 0; b < N; ++b) {
        left[b] = widen(rotateRight(loadBigEndian(blocks + 8 * b), 1));
        right[b] = widen(rotateRight(loadBigEndian(blocks + 8 * b + 4), 1));
    }
#pragma GCC unroll 8
    for (std::size_t r = 0; r < 16; r += 2) {
#pragma GCC unroll 8
        for (std::size_t b = 0; b < N; ++b) roundByByteTableAsm(left[b], right[b], ks.round[r]);
#pragma GCC unroll 8
        for (std::size_t b = 0; b < N; ++b) roundByByteTableAsm(right[b], left[b], ks.round[r + 1]);
    }
#pragma GCC unroll 8
    for (std::size_t b = 0; b < N; ++b) {
        storeBigEndian(blocks + 8 * b, rotateLeft(static_cast<std::uint32_t>(right[b]), 1));
        storeBigEndian(blocks + 8 * b + 4, rotateLeft(static_cast<std::uint32_t>(left[b]), 1));
    }
}

#else

constexpr bool byteTableAsmBuilt() { return false; }

#endif

} // namespace des

} // namespace kestrune
