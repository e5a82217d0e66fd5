// CD is held as one 56-bit word: C in bits 55..28, D in bits 27..0, the first bit of each at the
// top. PC-1 is a table per key nibble (the OR of 16 entries gives CD), PC-2 a table per seven-bit
// piece of the rotated CD (the OR of 8 entries gives the round key's 8 bytes as one word, byte j
// at bits 8j..8j+7). Both tables are worked out by the compiler from the standard's own tables.
#include "cipher/des_key_schedule.h"

#include "cipher/des_tables.h"

#include <array>
#include <cstddef>

namespace des {
namespace {

constexpr std::uint64_t kHalfMask = (std::uint64_t{1} << 28) - 1;

// pc1[i][v]: the CD bits that key nibble i (0 = high nibble of byte 0) with value v sets.
using Pc1Table = std::array<std::array<std::uint64_t, 16>, 16>;
constexpr Pc1Table makePc1Table() {
    Pc1Table table{};
    for (unsigned j = 0; j < 56; ++j) {
        const unsigned keyBit = kPc1[j] - 1U; // 0 = most significant bit of byte 0
        const unsigned nibble = keyBit / 4;
        const unsigned bitInNibble = 3 - keyBit % 4;
        for (unsigned v = 0; v < 16; ++v) {
            if (v & (1U << bitInNibble)) {
                table[nibble][v] |= std::uint64_t{1} << (55 - j);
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

inline std::uint64_t rotateHalves(std::uint64_t cd, unsigned n) {
    const std::uint64_t c = cd >> 28;
    const std::uint64_t d = cd & kHalfMask;
    const std::uint64_t c2 = ((c << n) | (c >> (28 - n))) & kHalfMask;
    const std::uint64_t d2 = ((d << n) | (d >> (28 - n))) & kHalfMask;
    return (c2 << 28) | d2;
}

} // namespace

void makeKeySchedule(const std::uint8_t key[8], std::uint8_t (*keySchedule)[8]) {
    std::uint64_t cd = 0;
    for (unsigned i = 0; i < 8; ++i) {
        cd |= kPc1Table[2 * i][key[i] >> 4] | kPc1Table[2 * i + 1][key[i] & 15U];
    }
    for (unsigned round = 0; round < 16; ++round) {
        // Rotations by 28 (the last round) give CD itself; the shifts stay below the width.
        const unsigned n = kRotations[round] % 28;
        const std::uint64_t rotated = n == 0 ? cd : rotateHalves(cd, n);
        std::uint64_t roundKey = 0;
        for (unsigned piece = 0; piece < 8; ++piece) {
            roundKey |= kPc2Table[piece][(rotated >> (49 - 7 * piece)) & 127U];
        }
        for (unsigned byte = 0; byte < 8; ++byte) {
            keySchedule[round][byte] = static_cast<std::uint8_t>(roundKey >> (8 * byte));
        }
    }
}

} // namespace des
