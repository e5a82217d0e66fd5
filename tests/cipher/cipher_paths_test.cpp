// Every way of encrypting a run of blocks, each forced in turn, gives the standard's bytes: over
// many random keys, every body length from 0 to 994 bytes, bodies that fill a batch exactly or
// spill one block into the next, and blocks at any address. With OpenSSL present the reference
// is its DES; without it (the Windows build) the block-at-a-time table, which the known answers
// of encrypt_block_test.cpp hold to the standard.
#include "cipher_fixture.h"

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cipher/cipher_paths.h"
#include "transport/packet.h"

using namespace kestrune; // the library's internals under test

namespace {

using des_reference::Block;

constexpr std::uint8_t kUntouched = 0xA5;
constexpr std::size_t kLongestBody = kMaxDataBlock; // the longest data block a host can send
constexpr std::size_t kMostBlocks = (kMaxDatagram - kHeaderSize) / 8;

const CipherPath kForcedPaths[] = {
    CipherPath::table,
    CipherPath::byteTable,
    CipherPath::bitslicedWords,
    CipherPath::bitslicedSse2,
    CipherPath::byteTableAsm,
};

std::string nameOf(CipherPath path) {
    switch (path) {
    case CipherPath::automatic: return "automatic";
    case CipherPath::table: return "table";
    case CipherPath::byteTable: return "byteTable";
    case CipherPath::bitslicedWords: return "bitslicedWords";
    case CipherPath::bitslicedSse2: return "bitslicedSse2";
    case CipherPath::byteTableAsm: return "byteTableAsm";
    }
    return "?";
}

Block randomBlock(std::mt19937& rng) {
    Block b{};
    for (auto& byte : b) byte = static_cast<std::uint8_t>(rng());
    return b;
}

// The reference encryption of one block under `key` (set as the current key beforehand).
Block referenceBlock(const Block& key, const Block& x) {
#ifdef KESTRUNE_HAVE_OPENSSL
    return des_reference::withoutPermutations(key, x);
#else
    (void)key;
    Block y = x;
    encryptBlock(y.data()); // always the table, whatever path is forced
    return y;
#endif
}

class CipherPathsTest : public FreshCipher {
protected:
    void TearDown() override {
        forceCipherPath(CipherPath::automatic);
        FreshCipher::TearDown();
    }
};

// The body of a data packet after the header, plaintext from `plain`, and what every byte of the
// buffer must be afterwards.
struct BodyCase {
    OutPacket packet{command::kData, 9};
    std::vector<std::uint8_t> expected;

    BodyCase(const std::vector<std::uint8_t>& plain, const std::vector<Block>& cipherOfFullBlocks,
             const Block& key, std::size_t length) {
        std::memset(packet.buffer, kUntouched, sizeof packet.buffer);
        for (std::size_t i = 0; i < kHeaderSize; ++i) packet.buffer[i] = static_cast<std::uint8_t>(0x30 + i);
        packet.bodyStart = kHeaderSize;
        std::memcpy(packet.buffer + kHeaderSize, plain.data(), length);
        packet.cursor = kHeaderSize + length;

        expected.assign(packet.buffer, packet.buffer + sizeof packet.buffer);
        const std::size_t fullBlocks = length / 8;
        for (std::size_t b = 0; b < fullBlocks; ++b) {
            std::memcpy(&expected[kHeaderSize + 8 * b], cipherOfFullBlocks[b].data(), 8);
        }
        if (length % 8 != 0) {
            Block last{}; // the plaintext's tail, then the zero fill
            std::memcpy(last.data(), plain.data() + 8 * fullBlocks, length % 8);
            const Block c = referenceBlock(key, last);
            std::memcpy(&expected[kHeaderSize + 8 * fullBlocks], c.data(), 8);
        }
    }
    std::size_t filledEnd(std::size_t length) const { return kHeaderSize + (length + 7) / 8 * 8; }
};

TEST_F(CipherPathsTest, EveryPathEncryptsEveryBodyLengthAsTheStandardDoes) {
    std::mt19937 rng(0x50415448);
    // Each key takes every 61st length from its own start: all 995 lengths, each under two
    // keys, each key over short and long bodies alike.
    constexpr std::size_t kKeys = 122;
    constexpr std::size_t kStride = 61;
    for (CipherPath path : kForcedPaths) {
        if (!cipherPathAvailable(path)) {
            std::printf("[ SKIPPED  ] %s: not on this processor or not built\n", nameOf(path).c_str());
            continue;
        }
        SCOPED_TRACE(nameOf(path));
        for (std::size_t k = 0; k < kKeys; ++k) {
            const Block key = randomBlock(rng);
            std::vector<std::uint8_t> plain(kMostBlocks * 8);
            for (auto& byte : plain) byte = static_cast<std::uint8_t>(rng());
            setCipherKey(key.data());
            std::vector<Block> cipherOfFullBlocks(kMostBlocks);
            for (std::size_t b = 0; b < kMostBlocks; ++b) {
                Block x{};
                std::memcpy(x.data(), &plain[8 * b], 8);
                cipherOfFullBlocks[b] = referenceBlock(key, x);
            }
            ASSERT_TRUE(forceCipherPath(path));
            for (std::size_t length = k % kStride; length <= kLongestBody; length += kStride) {
                BodyCase body(plain, cipherOfFullBlocks, key, length);
                ASSERT_TRUE(encryptBody(body.packet)) << "length " << length;
                ASSERT_EQ(body.packet.cursor, body.filledEnd(length)) << "length " << length;
                ASSERT_EQ(0, std::memcmp(body.packet.buffer, body.expected.data(), sizeof body.packet.buffer))
                    << "length " << length << ", key index " << k
                    << ": body, fill, header or the bytes after the body differ";
            }
        }
    }
}

// Runs that end exactly at a batch's end, or one block into the next, at addresses of every
// alignment; the bytes before and after the run stay as they were.
TEST_F(CipherPathsTest, BatchEdgesAndUnalignedRuns) {
    std::mt19937 rng(0x45444745);
    const std::size_t kRuns[] = {1, 2, 3, 31, 32, 33, 63, 64, 65, 127, 128, 129, 255, 256, 257, 300};
    const Block key = randomBlock(rng);
    setCipherKey(key.data());
    for (CipherPath path : kForcedPaths) {
        if (!cipherPathAvailable(path)) continue;
        SCOPED_TRACE(nameOf(path));
        for (std::size_t blocks : kRuns) {
            for (std::size_t offset : {0U, 1U, 3U, 4U, 7U, 13U}) {
                SCOPED_TRACE(blocks);
                SCOPED_TRACE(offset);
                std::vector<std::uint8_t> buffer(offset + 8 * blocks + 16);
                for (auto& byte : buffer) byte = static_cast<std::uint8_t>(rng());
                std::vector<std::uint8_t> expected = buffer;
                for (std::size_t b = 0; b < blocks; ++b) {
                    Block x{};
                    std::memcpy(x.data(), &expected[offset + 8 * b], 8);
                    const Block c = referenceBlock(key, x);
                    std::memcpy(&expected[offset + 8 * b], c.data(), 8);
                }
                ASSERT_TRUE(forceCipherPath(path));
                encryptBlocks(buffer.data() + offset, blocks);
                forceCipherPath(CipherPath::automatic);
                ASSERT_EQ(buffer, expected);
            }
        }
    }
}

// A new key reaches every path at once: no form keeps using round keys made for the last one.
TEST_F(CipherPathsTest, EveryPathFollowsAKeyChange) {
    std::mt19937 rng(0x4B455953);
    for (CipherPath path : kForcedPaths) {
        if (!cipherPathAvailable(path)) continue;
        SCOPED_TRACE(nameOf(path));
        for (int change = 0; change < 4; ++change) {
            const Block key = randomBlock(rng);
            setCipherKey(key.data());
            std::vector<std::uint8_t> blocks(8 * 100);
            for (auto& byte : blocks) byte = static_cast<std::uint8_t>(rng());
            std::vector<std::uint8_t> expected = blocks;
            for (std::size_t b = 0; b < 100; ++b) {
                Block x{};
                std::memcpy(x.data(), &expected[8 * b], 8);
                const Block c = referenceBlock(key, x);
                std::memcpy(&expected[8 * b], c.data(), 8);
            }
            ASSERT_TRUE(forceCipherPath(path));
            encryptBlocks(blocks.data(), 100);
            forceCipherPath(CipherPath::automatic);
            ASSERT_EQ(blocks, expected) << "after key change " << change;
        }
    }
}

TEST_F(CipherPathsTest, ForcingTakesEffectAndAnUnavailablePathIsRefused) {
    for (CipherPath path : kForcedPaths) {
        SCOPED_TRACE(nameOf(path));
        if (cipherPathAvailable(path)) {
            ASSERT_TRUE(forceCipherPath(path));
            EXPECT_EQ(cipherPathFor(1), path);
            EXPECT_EQ(cipherPathFor(kMostBlocks), path);
        } else {
            ASSERT_TRUE(forceCipherPath(CipherPath::table));
            EXPECT_FALSE(forceCipherPath(path));
            EXPECT_EQ(cipherPathFor(kMostBlocks), CipherPath::table) << "a refused path took effect";
        }
    }
    ASSERT_TRUE(forceCipherPath(CipherPath::automatic));
    const CipherPath byBlock =
        cipherPathAvailable(CipherPath::byteTableAsm) ? CipherPath::byteTableAsm : CipherPath::byteTable;
    EXPECT_EQ(cipherPathFor(1), byBlock) << "a one-block body is cheapest by the fastest byte table";
    const CipherPath longest = cipherPathFor(kMostBlocks);
    EXPECT_TRUE(longest == CipherPath::bitslicedSse2 || longest == CipherPath::bitslicedWords)
        << "the longest body is not bitsliced";
}

} // namespace
