#include "client/client_events.h"

#include <gtest/gtest.h>

#include "client/gbk_text.h"

namespace kestrune::client {
namespace {

TEST(EventLines, DataIsLowercaseHexWithNothingAfterAZeroLength) {
    const std::uint8_t bytes[] = {0x00, 0xab, 0xff};
    EXPECT_EQ(dataLine(bytes, 3, 1, 65535), "data 1 65535 3 00abff");
    EXPECT_EQ(dataLine(bytes, 0, 0, 0), "data 0 0 0");
    EXPECT_EQ(dataLine(nullptr, 0, 7, 8), "data 7 8 null");
    EXPECT_EQ(loginReplyLine(255), "login-reply 255");
    EXPECT_EQ(netCutLine(true), "netcut yes");
    EXPECT_EQ(netCutLine(false), "netcut no");
}

TEST(GbkToUtf8, ConvertsTheLibrarysTextAndEscapesWhatIsNotGbk) {
    GbkToUtf8 converter;
    ASSERT_TRUE(converter.available()) << "the system has no GBK converter";
    // "收到" in GBK, then in UTF-8.
    EXPECT_EQ(converter.convert("[UDP] 1 \xca\xd5\xb5\xbd!"), "[UDP] 1 \xe6\x94\xb6\xe5\x88\xb0!");
    EXPECT_EQ(converter.convert("plain"), "plain");
    EXPECT_EQ(converter.convert(""), "");
    // A lead byte with no second byte, and a byte GBK does not use.
    EXPECT_EQ(converter.convert("a\xca"), "a\\xca");
    EXPECT_EQ(converter.convert("a\xff" "b"), "a\\xffb");
}

} // namespace
} // namespace kestrune::client
