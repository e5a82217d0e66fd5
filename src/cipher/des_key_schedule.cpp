// CD is one 56-bit word: C in bits 55..28, D in bits 27..0, the first bit of each at the top.
// PC-1 is a table per key byte (its parity bit takes no part, so seven bits index it; the OR of 8
// entries gives CD), PC-2 a table per seven-bit piece of the rotated CD (the OR of 8 entries gives
// the round key's 8 bytes as one word, byte j at bits 8j..8j+7). Both tables are worked out by
// the compiler from the standard's own. Each half is kept twice over in one word, so that a
// rotation by n is one shift.
#include "cipher/des_key_schedule.h"

#include "cipher/des_tables.h"

#include <array>
#include <cstddef>

namespace kestrune {

namespace des {
namespace {

constexpr std::uint64_t kHalfMask = (std::uint64_t{1} << 28) - 1;

// pc1[i][v]: the CD bits that key byte i sets when its seven high bits are v.
using Pc1Table = std::array<std::array<std::uint64_t, 128>, 8>;
constexpr Pc1Table makePc1Table() {
    Pc1Table table{};
    for (unsigned j = 0; j < 56; ++j) {
        const unsigned keyBit = kPc1[j] - 1U; // 0 = most significant bit of byte 0
        const unsigned bitInV = 6 - keyBit % 8; // never the parity bit, keyBit % 8 == 7
        for (unsigned v = 0; v < 128; ++v) {
            if (v & (1U << bitInV)) {
                table[keyBit / 8][v] |= std::uint64_t{1} << (55 - j);
            }
        }
    }
    return table;
}

// pc2[i][v]: the round-key bits that piece i of CD (bits 55 - 7i down to 49 - 7i) sets.
using Pc2Table = std::array<std::array<std::uint64_t, 128>, 8>;
constexpr Pc2Table makePc2Table() {
    Pc2Table table{};
    for (unsigned j = 0; j < 48; ++j) {
        const unsigned cdBit = kPc2[j] - 1U; // 0 = bit 55 of CD
        const unsigned piece = cdBit / 7;
        const unsigned bitInPiece = 6 - cdBit % 7;
        const unsigned at = 8 * (j / 6) + (5 - j % 6);
        for (unsigned v = 0; v < 128; ++v) {
            if (v & (1U << bitInPiece)) {
                table[piece][v] |= std::uint64_t{1} << at;
            }
        }
    }
    return table;
}

constexpr Pc1Table kPc1Table = makePc1Table();
constexpr Pc2Table kPc2Table = makePc2Table();


} // namespace

void makeKeySchedule(const std::uint8_t key[8], std::uint8_t (*keySchedule)[8]) {
    std::uint64_t cd = 0;
    for (unsigned i = 0; i < 8; ++i) {
        cd |= kPc1Table[i][key[i] >> 1];
    }
    const std::uint64_t c = cd >> 28;
    const std::uint64_t d = cd & kHalfMask;
    const std::uint64_t cc = c | (c << 28); // C rotated left by n is bits 27..0 of cc >> (28 - n)
    const std::uint64_t dd = d | (d << 28);
    for (unsigned round = 0; round < 16; ++round) {
        const unsigned shift = 28U - kRotations[round];
        const std::uint64_t cr = cc >> shift;
        const std::uint64_t dr = dd >> shift;
        const std::uint64_t roundKey =
            kPc2Table[0][(cr >> 21) & 127U] | kPc2Table[1][(cr >> 14) & 127U] |
            kPc2Table[2][(cr >> 7) & 127U] | kPc2Table[3][cr & 127U] |
            kPc2Table[4][(dr >> 21) & 127U] | kPc2Table[5][(dr >> 14) & 127U] |
            kPc2Table[6][(dr >> 7) & 127U] | kPc2Table[7][dr & 127U];
        for (unsigned byte = 0; byte < 8; ++byte) {
            keySchedule[round][byte] = static_cast<std::uint8_t>(roundKey >> (8 * byte));
        }
    }
}

} // namespace des

} // namespace kestrune
