// The hand-made decimal writer behind the per-packet texts: the same digits as the standard
// library's, at both ends of every width the texts use.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "transport/decimal_text.h"

using namespace kestrune; // the library's internals under test

namespace {

TEST(DecimalText, WritesTheSameDigitsAsTheStandardLibrary) {
    const std::uint64_t values[] = {0u, 1u, 9u, 10u, 99u, 100u, 101u, 999u, 1000u, 12345u, 65535u, 65536u, 4294967295u,
                                    4294967296u, 18446744073709551615u};
    for (const std::uint64_t value : values) {
        char text[24];
        char* end = appendDecimal(text, value);
        EXPECT_EQ(std::string(text, end), std::to_string(value));
    }
    // The narrower types the texts pass: a sequence number and a tick.
    char text[24];
    EXPECT_EQ(std::string(text, appendDecimal(text, std::uint16_t{65535})), "65535");
    EXPECT_EQ(std::string(text, appendDecimal(text, std::uint32_t{4294967295u})), "4294967295");
}

TEST(DecimalText, AppendsAfterWhatIsThere) {
    char text[32];
    char* end = appendText(text, "packet ");
    end = appendDecimal(end, 42u);
    end = appendText(end, " is ACKed");
    EXPECT_EQ(std::string(text, end), "packet 42 is ACKed");
}

} // namespace
