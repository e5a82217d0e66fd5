/*
 * Checks how the client gets its login key. parseKey turns text into eight bytes, chooseKeyOrigin
 * picks between a key file and the environment variable, and LoginKey holds the bytes and clears
 * them when destroyed. The tests also pin that a refused key is neither repeated in the error nor
 * left in the output buffer.
 */
#include "client/key_source.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>

namespace kestrune::client {
namespace {

TEST(ParseKey, TakesSixteenHexDigitsWithBlanksAround) {
    const char* good[] = {"0123456789abcdef", "0123456789ABCDEF", "0123456789abcdef\n",
                          "  0123456789abcdef \r\n", "\t0123456789aBcDeF"};
    for (const char* text : good) {
        std::uint8_t key[8];
        const KeyParse parse = parseKey(text, key);
        ASSERT_TRUE(parse.ok) << text << ": " << parse.error;
        const std::uint8_t expected[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
        EXPECT_EQ(std::memcmp(key, expected, 8), 0) << text;
    }
}

TEST(ParseKey, RefusesAnythingElseWithoutRepeatingIt) {
    // The rows with 0x and with a final g are 16 characters long, so a length check alone would
    // accept them. Blanks are dropped only at the ends: one in the middle, or text after the
    // newline, is refused.
    const char* bad[] = {"", "0123456789abcde", "0123456789abcdef0", "0123456789abcdeg",
                         "01234567 89abcdef", "0x0123456789abcd", "0123456789abcdef\nsecond line",
                         "ffffffffffffffff\xff"};
    for (const char* text : bad) {
        // Starts nonzero so that the zeros checked below prove parseKey cleared the buffer.
        std::uint8_t key[8] = {9, 9, 9, 9, 9, 9, 9, 9};
        const KeyParse parse = parseKey(text, key);
        EXPECT_FALSE(parse.ok) << text;
        EXPECT_NE(parse.error.find("16 hex digits"), std::string::npos) << parse.error;
        const std::string shown(text, std::strlen(text) < 6 ? std::strlen(text) : 6);
        if (shown.size() == 6) {
            EXPECT_EQ(parse.error.find(shown), std::string::npos) << parse.error;
        }
        for (const std::uint8_t b : key) EXPECT_EQ(b, 0) << "a refused key leaves nothing behind";
    }
}

TEST(ChooseKeyOrigin, TheFileWinsThenTheVariable) {
    EXPECT_EQ(chooseKeyOrigin(true, true), KeyOrigin::File);
    EXPECT_EQ(chooseKeyOrigin(true, false), KeyOrigin::File);
    EXPECT_EQ(chooseKeyOrigin(false, true), KeyOrigin::Environment);
    EXPECT_EQ(chooseKeyOrigin(false, false), KeyOrigin::Missing);
    EXPECT_NE(missingKeyMessage().find("KESTRUNE_KEY"), std::string::npos);
}

TEST(LoginKey, IsWipedWhenItGoes) {
    alignas(LoginKey) unsigned char storage[sizeof(LoginKey)];
    // Placement new puts the key in a buffer that is still there after the destructor has run, and
    // filling it with 0x5a makes a missing wipe visible.
    auto* key = new (storage) LoginKey;
    for (std::uint8_t& b : key->bytes) b = 0x5a;
    key->~LoginKey();
    // The destructor's wipe is what this reads back.
    for (std::size_t i = 0; i < sizeof(LoginKey); ++i) EXPECT_EQ(storage[i], 0) << i;
}

} // namespace
} // namespace kestrune::client
