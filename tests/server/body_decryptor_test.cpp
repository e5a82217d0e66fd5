/*
 * Checks that the server's decryption undoes what the library's own cipher produces, on single
 * blocks and on whole packet bodies. The encrypting side is process-wide state: initCipher sets it
 * up, setCipherKey picks the key for the encryptions that follow, and freeCipher ends it. The
 * decrypting side keeps its key in the BodyDecryptor object, so several can live side by side and
 * next to the client's key. The tests encrypt with the one, decrypt with the other and compare
 * bytes.
 */
#include "server/body_decryptor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "cipher/payload_cipher.h"
#include "transport/packet.h"

using namespace kestrune; // the library's internals under test

namespace kestrune::server {
namespace {

class BodyDecryptorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(initCipher(0), 0);
        // Runs before each test of the fixture, so within one process prepareTables is called
        // repeatedly and must return true each time.
        ASSERT_TRUE(BodyDecryptor::prepareTables());
    }
    void TearDown() override { freeCipher(); }
};

TEST_F(BodyDecryptorTest, UndoesTheLibrarysBlockEncryption) {
    std::mt19937_64 random(20240601);
    for (int round = 0; round < 200; ++round) {
        std::uint8_t key[8];
        std::uint8_t block[8];
        for (auto& b : key) b = static_cast<std::uint8_t>(random());
        for (auto& b : block) b = static_cast<std::uint8_t>(random());
        const BodyDecryptor decryptor(key);
        setCipherKey(key);
        std::uint8_t cipher[8];
        std::memcpy(cipher, block, 8);
        encryptBlock(cipher);
        // Without this check, an encryption that changed nothing would let a decryptor that does
        // nothing pass.
        ASSERT_NE(std::memcmp(cipher, block, 8), 0);
        decryptor.decryptBlock(cipher);
        EXPECT_EQ(std::memcmp(cipher, block, 8), 0) << "round " << round;
    }
}

TEST_F(BodyDecryptorTest, UndoesAnEncryptedDataBodyAndKeepsItsZeroFill) {
    const std::uint8_t key[8] = {0x5e, 0x1f, 0x0a, 0x2b, 0x3c, 0x4d, 0x6e, 0x7f};
    const BodyDecryptor decryptor(key);
    // The body is two codes, a length and the block, 6 + n bytes before the fill: n = 2 gives 8
    // and n = 994 gives 1000, both whole blocks, while n = 7 gives 13 and needs 3 bytes of fill.
    for (const std::uint16_t n : {0, 1, 2, 7, 8, 100, 994}) {
        std::vector<std::uint8_t> block(n);
        for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<std::uint8_t>(i * 13 + 1);
        setCipherKey(key);
        OutPacket packet(5, 1);
        packet.writeHeader(1, 1, 5, 0);
        packet.writeU16(0x1234);
        packet.writeU16(0xabcd);
        packet.writeBlock(block.data(), n);
        // Taken before encryptBody, which can lengthen the packet: the zero fill starts at this
        // offset of the body.
        const std::size_t plainLength = packet.size() - kHeaderSize;
        ASSERT_TRUE(encryptBody(packet));
        std::vector<std::uint8_t> body(packet.data() + kHeaderSize, packet.data() + packet.size());
        ASSERT_EQ(body.size() % 8, 0u);
        ASSERT_TRUE(decryptor.decryptBody(body.data(), body.size()));
        EXPECT_EQ(body[0], 0x12);
        EXPECT_EQ(body[3], 0xcd);
        EXPECT_EQ(body[4] << 8 | body[5], n);
        EXPECT_TRUE(std::equal(block.begin(), block.end(), body.begin() + 6)) << n;
        for (std::size_t i = plainLength; i < body.size(); ++i) EXPECT_EQ(body[i], 0) << "fill " << i;
    }
}

TEST_F(BodyDecryptorTest, EachClientKeepsItsOwnKey) {
    const std::uint8_t first[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::uint8_t second[8] = {8, 7, 6, 5, 4, 3, 2, 1};
    const BodyDecryptor a(first);
    const BodyDecryptor b(second); // made later: must not change what a uses
    std::uint8_t block[8] = {'k', 'e', 's', 't', 'r', 'u', 'n', 'e'};
    setCipherKey(first);
    encryptBlock(block);
    std::uint8_t copy[8];
    std::memcpy(copy, block, 8);
    // The wrong key is tried on a copy, because decryption works in place and a still needs the
    // ciphertext.
    b.decryptBlock(copy);
    EXPECT_NE(std::memcmp(copy, "kestrune", 8), 0);
    a.decryptBlock(block);
    EXPECT_EQ(std::memcmp(block, "kestrune", 8), 0);
}

TEST_F(BodyDecryptorTest, RefusesABodyOfPartialBlocks) {
    const std::uint8_t key[8] = {};
    const BodyDecryptor decryptor(key);
    std::uint8_t body[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_FALSE(decryptor.decryptBody(body, 9));
    EXPECT_EQ(body[0], 1);
    // Zero bytes are a whole number of blocks, so an empty body is accepted.
    EXPECT_TRUE(decryptor.decryptBody(body, 0));
}

// A server and a client in one process: decrypting with a session's key leaves the client's key
// as it was, and decryption goes on after the client's last module has freed its tables.
TEST_F(BodyDecryptorTest, LeavesTheClientsCipherStateAloneAndOutlivesIt) {
    const std::uint8_t clientKey[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::uint8_t sessionKey[8] = {9, 10, 11, 12, 13, 14, 15, 16};
    setCipherKey(clientKey);
    std::uint8_t before[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    std::uint8_t expected[8];
    std::memcpy(expected, before, 8);
    encryptBlock(expected);

    const BodyDecryptor decryptor(sessionKey);
    std::uint8_t scratch[8] = {};
    decryptor.decryptBlock(scratch); // a decryption makes the session's schedule
    std::uint8_t after[8];
    std::memcpy(after, before, 8);
    encryptBlock(after);
    EXPECT_EQ(0, std::memcmp(after, expected, 8)) << "the client's schedule changed";

    // The library now plays the remote peer and encrypts under the session's key. It needs its
    // tables for that, so this comes before freeCipher.
    setCipherKey(sessionKey);
    std::uint8_t block[8];
    std::memcpy(block, before, 8);
    encryptBlock(block);
    freeCipher(); // the client's tables go
    decryptor.decryptBlock(block);
    EXPECT_EQ(0, std::memcmp(block, before, 8));
    ASSERT_EQ(initCipher(0), 0); // for TearDown
}

} // namespace
} // namespace kestrune::server
