/*
 * Pins the exact text the client prints for data blocks, login replies, library events and
 * statistics, and the conversion of GBK text to UTF-8. The line functions are called directly with
 * made-up values, so no socket or session is involved. Expected strings are compared whole
 * wherever possible, which makes spacing and letter case part of what is checked.
 */
#include "client/client_events.h"

#include <gtest/gtest.h>

#include "client/gbk_text.h"

namespace kestrune::client {
namespace {

TEST(EventLines, DataIsLowercaseHexWithNothingAfterAZeroLength) {
    // The bytes cover a leading zero, which must stay two digits, and letters in both digit
    // places: 00, ab and ff give 00abff.
    const std::uint8_t bytes[] = {0x00, 0xab, 0xff};
    EXPECT_EQ(dataLine(bytes, 3, 1, 65535), "data 1 65535 3 00abff");
    // A zero length ends the line right after the 0, with no trailing space, while a null pointer
    // prints "null" in place of the length.
    EXPECT_EQ(dataLine(bytes, 0, 0, 0), "data 0 0 0");
    EXPECT_EQ(dataLine(nullptr, 0, 7, 8), "data 7 8 null");
    EXPECT_EQ(loginReplyLine(255), "login-reply 255");
    EXPECT_EQ(netCutLine(true), "netcut yes");
    EXPECT_EQ(netCutLine(false), "netcut no");
}

TEST(EventLines, TextOnlyForBlocksOfPrintableAscii) {
    // Space and '~' are the two ends of printable ASCII, 0x20 and 0x7e. The quote inside the block
    // comes out unescaped, so the length before it tells a reader where the text ends.
    const std::uint8_t text[] = {'h', 'i', ' ', '"', '~'};
    EXPECT_EQ(dataLine(text, 5, 1, 2, true), "data 1 2 5 \"hi \"~\"");
    EXPECT_EQ(dataLine(text, 5, 1, 2, false), "data 1 2 5 686920227e");
    const std::uint8_t tab[] = {'a', '\t'};
    const std::uint8_t high[] = {'a', 0x80};
    // One byte outside the range turns the whole block to hex: 'a' and a tab give 6109, not a
    // mixture of text and hex.
    EXPECT_EQ(dataLine(tab, 2, 1, 2, true), "data 1 2 2 6109");
    EXPECT_EQ(dataLine(high, 2, 1, 2, true), "data 1 2 2 6180");
    EXPECT_EQ(dataLine(text, 0, 1, 2, true), "data 1 2 0");
    EXPECT_EQ(dataLine(nullptr, 0, 1, 2, true), "data 1 2 null");
}

TEST(EventLines, LibraryEvents) {
    struct Case {
        std::int32_t kind;
        std::uint16_t seq;
        std::uint16_t command;
        std::int32_t reason;
        const char* line;
    };
    // The timeout row carries seq 7 and command 2 to show that they are left out of its line,
    // whereas a given-up packet prints both. Kind 99 stands for a kind the client does not know,
    // which gives an empty line.
    const Case cases[] = {
        {KESTRUNE_EVENT_LOGIN_TIMEOUT, 7, 2, 0, "login-timeout"},
        {KESTRUNE_EVENT_PACKET_GIVEN_UP, 65535, 5, 0, "given-up 65535 5"},
        {KESTRUNE_EVENT_SILENT, 0, 0, 0, "silent"},
        {KESTRUNE_EVENT_HEARD, 0, 0, 0, "heard"},
        {KESTRUNE_EVENT_LOGIN_REFUSED, 0, 0, KESTRUNE_LOGIN_REFUSED_ADDRESS, "login-refused 2"},
        {99, 0, 0, 0, ""},
    };
    for (const Case& c : cases) {
        kestrune_event event{};
        event.kind = c.kind;
        event.seq = c.seq;
        event.command = c.command;
        event.reason = c.reason;
        event.text = "";
        EXPECT_EQ(eventLine(event), c.line);
    }
}

TEST(EventLines, StatisticsNameEveryCounterOnce) {
    kestrune_statistics s{};
    s.size = sizeof s;
    // Every counter a different number, so that each shows up under one name only.
    auto* counters = reinterpret_cast<std::uint64_t*>(&s.session);
    // Treats the session block as an array, which holds only while each of its fields is a 64-bit
    // counter.
    for (std::size_t i = 0; i < sizeof s.session / sizeof(std::uint64_t); ++i) counters[i] = 100 + i;
    s.send_queue_length = 3;
    s.rtt_samples = 4;
    s.rtt_last_ms = 5;
    s.rtt_smoothed_ms = 6;
    s.rtt_variation_ms = 7;
    s.rtt_min_ms = 8;
    s.ms_since_heard = 9;
    const std::vector<std::string> lines = statisticsLines(s);
    ASSERT_EQ(lines.size(), 4u);
    std::string all;
    for (const std::string& line : lines) {
        EXPECT_EQ(line.rfind("stats ", 0), 0u) << line;
        // The added space lets the last value on a line be searched for with a space after it, as
        // the others are, so "=100 " cannot match a longer number.
        all += line + " ";
    }
    for (std::size_t i = 0; i < sizeof s.session / sizeof(std::uint64_t); ++i)
        EXPECT_NE(all.find("=" + std::to_string(100 + i) + " "), std::string::npos) << i;
    // These tie names to places in the structure: the first counter holds 100 and the one at index
    // 18 holds 118.
    EXPECT_NE(all.find(" datagrams-sent=100 "), std::string::npos);
    EXPECT_NE(all.find(" receive-errors=118 "), std::string::npos);
    EXPECT_NE(all.find(" queue=3 rtt-samples=4 rtt-last-ms=5 rtt-smoothed-ms=6 rtt-variation-ms=7 "
                       "rtt-min-ms=8 heard-ms-ago=9 "),
              std::string::npos);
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
    // The literal is split because a hex escape takes in every hex digit that follows, and 'b'
    // would be read as part of it.
    EXPECT_EQ(converter.convert("a\xff" "b"), "a\\xffb");
}

} // namespace
} // namespace kestrune::client
