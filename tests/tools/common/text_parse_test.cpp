/*
 * Checks the small text helpers: parsing of unsigned numbers, probabilities and IPv4 addresses,
 * hex in both directions, and escaping of text for display. The parsers return whether the text
 * was valid and write the value through a pointer or array. Several tests fill that output with a
 * marker first, to show that a failed parse leaves it alone.
 */
#include "common/text_parse.h"

#include <gtest/gtest.h>

namespace kestrune::tools {
namespace {

TEST(ParseUnsigned, AcceptsDigitsUpToTheLimitOnly) {
    struct Case {
        const char* text;
        std::uint64_t max;
        bool ok;
        std::uint64_t value;
    };
    // The limit itself is accepted and one more is refused. 18446744073709551616 is 2^64, which
    // would wrap to 0 in 64 bits, so overflow has to be noticed while the digits are added up.
    const Case cases[] = {
        {"0", 10, true, 0},
        {"10", 10, true, 10},
        {"11", 10, false, 0},
        {"007", 10, true, 7},
        {"65535", 65535, true, 65535},
        {"65536", 65535, false, 0},
        {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, false, 0},
        {"99999999999999999999999", UINT64_MAX, false, 0},
        {"", 10, false, 0},
        {"-1", 10, false, 0},
        {"+1", 10, false, 0},
        {" 1", 10, false, 0},
        {"1 ", 10, false, 0},
        {"0x1", 10, false, 0},
    };
    for (const Case& c : cases) {
        std::uint64_t value = 12345;
        EXPECT_EQ(parseUnsigned(c.text, c.max, &value), c.ok) << c.text;
        if (c.ok) EXPECT_EQ(value, c.value) << c.text;
        else EXPECT_EQ(value, 12345u) << "untouched on failure: " << c.text;
    }
}

TEST(ParseProbability, AcceptsPlainDecimalsFromZeroToOne) {
    const std::pair<const char*, double> good[] = {
        {"0", 0.0}, {"1", 1.0}, {"0.3", 0.3}, {".5", 0.5}, {"1.0", 1.0}, {"0.125", 0.125}, {"1.", 1.0}};
    for (const auto& [text, expected] : good) {
        // Outside the valid range, so a parse that returns true without writing a value fails the
        // comparison.
        double value = -1;
        EXPECT_TRUE(parseProbability(text, &value)) << text;
        EXPECT_DOUBLE_EQ(value, expected) << text;
    }
    // Only digits and one point are allowed, with at least one digit: signs, exponents, blanks and
    // nan are refused. "1.0001" shows that the range check covers the digits after the point.
    for (const char* text : {"", ".", "1.5", "2", "-0.1", "0.3x", "1e-3", " 0.3", "nan", "1.0001"}) {
        double value = -1;
        EXPECT_FALSE(parseProbability(text, &value)) << text;
    }
}

TEST(ParseIpv4, AcceptsFourDecimalParts) {
    std::uint8_t address[4] = {9, 9, 9, 9};
    ASSERT_TRUE(parseIpv4("127.0.0.1", address));
    EXPECT_EQ(address[0], 127);
    EXPECT_EQ(address[3], 1);
    ASSERT_TRUE(parseIpv4("255.255.255.255", address));
    EXPECT_EQ(address[2], 255);
    for (const char* text : {"", "1.2.3", "1.2.3.4.5", "256.0.0.1", "1..2.3", "1.2.3.", ".1.2.3",
                             "localhost", "1.2.3.4 ", "0x7f.0.0.1", "1.2.3.1000", "-1.2.3.4"}) {
        std::uint8_t untouched[4] = {7, 7, 7, 7};
        EXPECT_FALSE(parseIpv4(text, untouched)) << text;
        // A parser that stored each part as it read it would have put a 1 here for "1.2.3", so
        // nothing may be written before the whole text has passed.
        EXPECT_EQ(untouched[0], 7) << text;
    }
}

TEST(Hex, DecodesEitherCaseAndEncodesLowercase) {
    std::vector<std::uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(decodeHex("00fFa5", &bytes, &error));
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x00, 0xff, 0xa5}));
    EXPECT_EQ(encodeHex(bytes.data(), bytes.size()), "00ffa5");
    // bytes still holds three bytes from the call above, so decodeHex must replace the content and
    // not append to it.
    ASSERT_TRUE(decodeHex("", &bytes, &error));
    EXPECT_TRUE(bytes.empty());

    bytes = {1};
    EXPECT_FALSE(decodeHex("abc", &bytes, &error));
    EXPECT_NE(error.find("odd number"), std::string::npos);
    EXPECT_FALSE(decodeHex("0g", &bytes, &error));
    // Positions count from 1: the g has index 1 and is reported as 2.
    EXPECT_NE(error.find("position 2: 'g'"), std::string::npos) << error;
    EXPECT_FALSE(decodeHex("00 11", &bytes, &error));
    EXPECT_NE(error.find("position 3: ' '"), std::string::npos) << "the stray character first: " << error;
    EXPECT_EQ(bytes, std::vector<std::uint8_t>{1}) << "untouched on failure";
}

TEST(Printable, EscapesWhatATerminalWouldActOnAndCutsLongText) {
    EXPECT_EQ(printable("plain text"), "plain text");
    // The backslash is escaped as well, so that an escape in the output cannot be confused with
    // the same characters typed in the input.
    EXPECT_EQ(printable(std::string("a\x1b[2Jb\n\\", 8)), "a\\x1b[2Jb\\x0a\\x5c");
    EXPECT_EQ(printable(std::string("\0\xff", 2)), "\\x00\\xff");
    // The limit counts the text only; the three dots come on top, giving 35 characters.
    EXPECT_EQ(printable(std::string(40, 'x'), 32), std::string(32, 'x') + "...");
}

} // namespace
} // namespace kestrune::tools
