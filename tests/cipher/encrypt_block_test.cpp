// encryptBlock and setCipherKey against the standard: known answers that every build checks, and
// with OpenSSL present, a standard DES as the reference on many random keys and blocks.
#include "cipher_fixture.h"

#include <cstring>
#include <random>

using namespace kestrune; // the library's internals under test

namespace {

using des_reference::Block;
using des_reference::fromHex;
using des_reference::ip;
using des_reference::ipInverse;
#ifdef KESTRUNE_HAVE_OPENSSL
using des_reference::standardDes;
#endif

using EncryptBlockTest = FreshCipher;

TEST_F(EncryptBlockTest, ReferencePermutationsAreInverses) {
    const Block x = fromHex("0123456789ABCDEF");
    EXPECT_EQ(ipInverse(ip(x)), x);
    EXPECT_EQ(ip(ipInverse(x)), x);
}

// The worked example of the standard's literature: key 133457799BBCDFF1 encrypts 0123456789ABCDEF
// to 85E813540F0AB405 with IP and IP^-1 in place.
TEST_F(EncryptBlockTest, WorkedExampleMatchesThroughThePermutations) {
    setKey("133457799BBCDFF1");
    EXPECT_EQ(encrypted(ip(fromHex("0123456789ABCDEF"))), ip(fromHex("85E813540F0AB405")));
}

// Round keys of the same example, six bits to a byte with the first bit at value 32:
// K1 = 000110 110000 001011 101111 111111 000111 000001 110010,
// K16 = 110010 110011 110110 001011 000011 100001 011111 110101.
TEST_F(EncryptBlockTest, WorkedExampleRoundKeysSixBitsToAByte) {
    setKey("133457799BBCDFF1");
    const std::uint8_t (*ks)[8] = payloadCipher().keySchedule;
    const std::uint8_t k1[8] = {0x06, 0x30, 0x0B, 0x2F, 0x3F, 0x07, 0x01, 0x32};
    const std::uint8_t k16[8] = {0x32, 0x33, 0x36, 0x0B, 0x03, 0x21, 0x1F, 0x35};
    EXPECT_EQ(0, std::memcmp(ks[0], k1, 8));
    EXPECT_EQ(0, std::memcmp(ks[15], k16, 8));
}

struct KnownAnswer {
    const char* key;
    const char* plaintext;
    const char* ciphertext;
};

// Computed with OpenSSL's DES as IP(DES_key(IP^-1(plaintext))); checked in every build, also
// where no OpenSSL is at hand.
const KnownAnswer kKnownAnswers[] = {
    {"0000000000000000", "0000000000000000", "1C2087FCBBEA0DC2"},
    {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "E3DF78034415F23D"},
    {"133457799BBCDFF1", "0123456789ABCDEF", "0C465F038E5907DC"},
    {"0123456789ABCDEF", "0000000000000000", "2F4BCFCD0B78E40C"},
    {"FEDCBA9876543210", "0123456789ABCDEF", "2E210BE939E3CE2A"},
    {"B9167178620A14EE", "F6038005B2A97BA8", "FD3FA3FB5D1BB7D7"},
    {"6CF99ADF5DBFE158", "2608085531FF4233", "B47BAD286AA087FE"},
    {"3095FB64BB06F3E1", "AADD22D224E1B892", "C65E4F5208ADC413"},
    {"8AB4BED81B8E7B30", "F6DBF6DD8D76BA81", "A62AB26DA7D4F78E"},
    {"3847B4BE00333F1D", "FBDB61DECC2EEE66", "13C1664FC9A0AD70"},
    {"3BF404FCABBFF858", "E8D8DD0DEC3BA161", "A9DAAE1B5A877D1D"},
    {"310106BCED73F40B", "DF28C1564FD11A63", "9E6DF9AB6C097F43"},
};

TEST_F(EncryptBlockTest, KnownAnswers) {
    for (const KnownAnswer& answer : kKnownAnswers) {
        SCOPED_TRACE(answer.key);
        setKey(answer.key);
        EXPECT_EQ(encrypted(fromHex(answer.plaintext)), fromHex(answer.ciphertext));
    }
}

// The parity bits (least significant bit of every key byte) take no part.
TEST_F(EncryptBlockTest, KeysDifferingOnlyInParityBitsAreTheSame) {
    std::mt19937 rng(20240601);
    for (int trial = 0; trial < 64; ++trial) {
        Block key{};
        Block block{};
        Block parityFlipped{};
        for (unsigned i = 0; i < 8; ++i) {
            key[i] = static_cast<std::uint8_t>(rng());
            block[i] = static_cast<std::uint8_t>(rng());
            parityFlipped[i] = static_cast<std::uint8_t>(key[i] ^ (rng() & 1U));
        }
        parityFlipped[trial % 8] ^= 1U; // at least one bit differs

        setCipherKey(key.data());
        std::uint8_t schedule[16][8];
        std::memcpy(schedule, payloadCipher().keySchedule, sizeof schedule);
        const Block ciphertext = encrypted(block);

        setCipherKey(parityFlipped.data());
        EXPECT_EQ(0, std::memcmp(schedule, payloadCipher().keySchedule, sizeof schedule));
        EXPECT_EQ(encrypted(block), ciphertext);
    }
}

TEST_F(EncryptBlockTest, KeyIsOnlyReadAndScheduleIsReplacedWhole) {
    const Block key = fromHex("133457799BBCDFF1");
    Block keyCopy = key;
    setCipherKey(keyCopy.data());
    EXPECT_EQ(keyCopy, key);

    // A second key leaves nothing of the first behind.
    setKey("0000000000000000");
    for (unsigned round = 0; round < 16; ++round) {
        for (unsigned byte = 0; byte < 8; ++byte) {
            EXPECT_EQ(payloadCipher().keySchedule[round][byte], 0) << round << ' ' << byte;
        }
    }
}

#ifdef KESTRUNE_HAVE_OPENSSL

TEST_F(EncryptBlockTest, OpenSslAgreesOnTheWorkedExample) {
    EXPECT_EQ(standardDes(fromHex("133457799BBCDFF1"), fromHex("0123456789ABCDEF")),
              fromHex("85E813540F0AB405"));
    setKey("133457799BBCDFF1");
    const Block x = ip(fromHex("0123456789ABCDEF"));
    EXPECT_EQ(encrypted(x), ip(standardDes(fromHex("133457799BBCDFF1"), ipInverse(x))));
}

TEST_F(EncryptBlockTest, EqualsStandardDesWithoutInitialAndFinalPermutation) {
    std::mt19937 rng(0x4b455354);
    for (int keyIndex = 0; keyIndex < 500; ++keyIndex) {
        Block key{};
        for (auto& byte : key) {
            byte = static_cast<std::uint8_t>(rng());
        }
        setCipherKey(key.data());
        for (int blockIndex = 0; blockIndex < 8; ++blockIndex) {
            Block x{};
            for (auto& byte : x) {
                byte = static_cast<std::uint8_t>(rng());
            }
            const Block expected = ip(standardDes(key, ipInverse(x)));
            ASSERT_EQ(encrypted(x), expected) << "key index " << keyIndex << ", block " << blockIndex;
        }
    }
}

#endif

} // namespace
