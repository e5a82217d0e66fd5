/*
 * Checks that parseCommand turns one input line into a command or into a reason for refusing it.
 * Two tables drive parameterized tests: accepted lines with the fields they must yield, and
 * refused lines with a piece of their error text. Plain tests after them cover waits, stats and
 * the manual clock. The tests share no state: a line and a ParseOptions go in and a ParseResult
 * comes out. The block limit is probed from both sides, so changing it in the parser means
 * changing rows in both tables.
 */
#include "client/command_parser.h"

#include <gtest/gtest.h>

namespace kestrune::client {
namespace {

struct Good {
    // Becomes part of the gtest test name, so it must be unique in its table and hold only
    // letters, digits and underscores.
    const char* name;
    // A std::string, not a C string, because one row has a zero byte inside the line.
    std::string line;
    CommandKind kind;
    std::uint16_t code1 = 0;
    std::uint16_t code2 = 0;
    std::string block;
};

// Test names say which case failed; gtest would otherwise print the object's bytes.
void PrintTo(const Good& c, std::ostream* os) { *os << c.name; }

class GoodLine : public ::testing::TestWithParam<Good> {};

TEST_P(GoodLine, Parses) {
    const ParseResult result = parseCommand(GetParam().line, ParseOptions{});
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.command.kind, GetParam().kind);
    EXPECT_EQ(result.command.code1, GetParam().code1);
    EXPECT_EQ(result.command.code2, GetParam().code2);
    // Both sides are strings with a length, so zero bytes and trailing spaces in the block count
    // too.
    EXPECT_EQ(std::string(result.command.block.begin(), result.command.block.end()), GetParam().block);
}

// One space after C2 ends the codes and the rest is the block as it stands: "send 1 2  a  b " has
// two spaces after the 2, so the block begins with the second. The binary row states its length,
// 13 bytes of text plus 3 of block, since a C string would end at the zero byte. The longest block
// is 994 bytes, for which sendhex needs 1988 digits; there each "aa" pair becomes one 0xaa byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, GoodLine,
    ::testing::Values(
        Good{"empty_line", "", CommandKind::Empty, 0, 0, ""},
        Good{"send_text", "send 1 2 hello", CommandKind::Send, 1, 2, "hello"},
        Good{"send_rest_of_line_kept", "send 1 2  a  b ", CommandKind::Send, 1, 2, " a  b "},
        Good{"send_empty_after_space", "send 3 4 ", CommandKind::Send, 3, 4, ""},
        Good{"send_without_text", "send 3 4", CommandKind::Send, 3, 4, ""},
        Good{"send_binary_bytes", std::string("send 0 65535 \x00\xff\r", 16), CommandKind::Send, 0,
             65535, std::string("\x00\xff\r", 3)},
        Good{"send_leading_zeros", "send 00001 065535 x", CommandKind::Send, 1, 65535, "x"},
        Good{"send_longest_block", "send 1 1 " + std::string(994, 'z'), CommandKind::Send, 1, 1,
             std::string(994, 'z')},
        Good{"sendhex", "sendhex 5 6 00ff7F", CommandKind::Send, 5, 6, std::string("\x00\xff\x7f", 3)},
        Good{"sendhex_no_hex", "sendhex 5 6", CommandKind::Send, 5, 6, ""},
        Good{"sendhex_empty_after_space", "sendhex 5 6 ", CommandKind::Send, 5, 6, ""},
        Good{"sendhex_longest_block", "sendhex 1 1 " + std::string(1988, 'a'), CommandKind::Send, 1, 1,
             std::string(994, '\xaa')},
        Good{"keepalive", "keepalive", CommandKind::KeepAlive, 0, 0, ""},
        Good{"sweep", "sweep", CommandKind::Sweep, 0, 0, ""},
        Good{"netcut", "netcut", CommandKind::NetCut, 0, 0, ""},
        Good{"logout", "logout", CommandKind::Logout, 0, 0, ""},
        Good{"login", "login", CommandKind::Login, 0, 0, ""},
        Good{"quit", "quit", CommandKind::Quit, 0, 0, ""}),
    [](const auto& param) { return std::string(param.param.name); });

struct Bad {
    const char* name;
    std::string line;
    // Only a piece of the expected message, so the wording around it may change without breaking
    // the row.
    std::string error;
};

void PrintTo(const Bad& c, std::ostream* os) { *os << c.name; }

class BadLine : public ::testing::TestWithParam<Bad> {};

TEST_P(BadLine, IsRefusedWithItsReason) {
    const ParseResult result = parseCommand(GetParam().line, ParseOptions{});
    ASSERT_FALSE(result.ok);
    EXPECT_NE(result.error.find(GetParam().error), std::string::npos) << result.error;
    // rfind from position 0 can match only at the start, so this fails just when the message opens
    // with the prefix.
    EXPECT_EQ(result.error.rfind("error:", 0), std::string::npos) << "the caller adds the prefix";
}

// Each single space ends a field, so in "send 1  2 x" the second space closes an empty C2, and
// "quit " already has an argument. The huge code is ten times 2^64, which would wrap to 0 in
// unchecked 64-bit arithmetic and pass as valid. 1990 hex digits make 995 bytes, one over the
// limit, while the line stays below 4096 bytes, so the block check must be the one that answers.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadLine,
    ::testing::Values(
        Bad{"unknown", "bogus", "unknown command: bogus"},
        Bad{"unknown_is_escaped", "\x1b[2J", "unknown command: \\x1b[2J"},
        Bad{"case_matters", "Quit", "unknown command: Quit"},
        Bad{"leading_space", " quit", "must not start with a space"},
        Bad{"trailing_cr", "quit\r", "unknown command: quit\\x0d"},
        Bad{"tab_is_no_separator", "send\t1 2 x", "unknown command"},
        Bad{"send_alone", "send", "send: missing C1"},
        Bad{"send_one_code", "send 1", "send: missing C2"},
        Bad{"send_one_code_and_space", "send 1 ", "send: missing C2"},
        Bad{"send_double_space", "send 1  2 x", "send: missing C2"},
        Bad{"send_code_not_decimal", "send 0x1 2 x", "C1 must be a decimal number"},
        Bad{"send_code_negative", "send 1 -2 x", "C2 must be a decimal number"},
        Bad{"send_code_too_large", "send 65536 2 x", "C1 must be a decimal number"},
        Bad{"send_code_huge", "send 1 184467440737095516160 x", "C2 must be a decimal number"},
        Bad{"send_block_too_long", "send 1 2 " + std::string(995, 'a'), "block of 995 bytes"},
        Bad{"sendhex_odd", "sendhex 1 2 abc", "odd number of hex digits"},
        Bad{"sendhex_not_hex", "sendhex 1 2 0g", "not a hex digit"},
        Bad{"sendhex_inner_space", "sendhex 1 2 00 ff", "not a hex digit"},
        Bad{"sendhex_block_too_long", "sendhex 1 2 " + std::string(1990, '0'), "block of 995 bytes"},
        Bad{"sendhex_missing_codes", "sendhex", "sendhex: missing C1"},
        Bad{"keepalive_argument", "keepalive 1", "keepalive takes no arguments"},
        Bad{"quit_trailing_space", "quit ", "quit takes no arguments"},
        Bad{"advance_needs_manual_clock", "advance 10", "advance: the clock is not manual"},
        Bad{"stats_argument", "stats now", "stats takes no arguments"},
        Bad{"wait_alone", "wait", "wait: expected login, data N or quiet MS"},
        Bad{"wait_for_what", "wait reply", "wait: expected login, data N or quiet MS, not reply"},
        Bad{"wait_data_without_count", "wait data", "wait data: missing N"},
        Bad{"wait_data_zero", "wait data 0", "N must be a decimal number from 1"},
        Bad{"wait_quiet_without_ms", "wait quiet", "wait quiet: missing MS"},
        Bad{"wait_timeout_zero", "wait login 0", "the time-out must be a decimal number from 1"},
        Bad{"wait_timeout_too_long", "wait login 86400001", "the time-out must be a decimal number"},
        Bad{"wait_quiet_timeout_below_ms", "wait quiet 500 100", "must not be shorter than MS"},
        Bad{"wait_trailing_space", "wait login ", "missing the time-out"},
        Bad{"wait_too_many", "wait data 1 2 3", "wait data: too many arguments"},
        Bad{"line_too_long", std::string(4097, 'x'), "line of 4097 bytes is longer than 4096"}),
    [](const auto& param) { return std::string(param.param.name); });

// The time-out is an optional last argument that falls back to kDefaultWaitMs. In "wait data 1
// 250" the 1 is the count and 250 the time-out. "wait quiet 200 200" is the shortest time-out that
// a quiet of 200 accepts.
TEST(ParseCommand, WaitsAndTheirTimeOuts) {
    struct Case {
        const char* line;
        WaitFor waitFor;
        std::uint64_t count;
        std::uint64_t quietMs;
        std::uint64_t timeoutMs;
    };
    const Case cases[] = {
        {"wait login", WaitFor::Login, 0, 0, kDefaultWaitMs},
        {"wait login 31000", WaitFor::Login, 0, 0, 31000},
        {"wait data 3", WaitFor::Data, 3, 0, kDefaultWaitMs},
        {"wait data 1 250", WaitFor::Data, 1, 0, 250},
        {"wait quiet 200", WaitFor::Quiet, 0, 200, kDefaultWaitMs},
        {"wait quiet 200 200", WaitFor::Quiet, 0, 200, 200},
        // A quiet longer than the default time-out is waited for whole.
        {"wait quiet 60000", WaitFor::Quiet, 0, 60000, 60000},
    };
    for (const Case& c : cases) {
        const ParseResult r = parseCommand(c.line, ParseOptions{});
        ASSERT_TRUE(r.ok) << c.line << ": " << r.error;
        EXPECT_EQ(r.command.kind, CommandKind::Wait) << c.line;
        EXPECT_EQ(r.command.waitFor, c.waitFor) << c.line;
        // Fields that a kind of wait does not use must read zero, as count does for login and
        // quiet.
        EXPECT_EQ(r.command.count, c.count) << c.line;
        EXPECT_EQ(r.command.quietMs, c.quietMs) << c.line;
        EXPECT_EQ(r.command.timeoutMs, c.timeoutMs) << c.line;
    }
    EXPECT_EQ(parseCommand("stats", ParseOptions{}).command.kind, CommandKind::Stats);
}

// With default options advance is refused whatever its argument; manualClock lets it through. Zero
// and kMaxAdvanceSeconds itself are valid, and 40000001 must lie above that maximum, so raising
// the constant that far means changing the last refused line too.
TEST(ParseCommand, AdvanceWithTheManualClock) {
    ParseOptions options;
    options.manualClock = true;
    const ParseResult ok = parseCommand("advance 600", options);
    ASSERT_TRUE(ok.ok) << ok.error;
    EXPECT_EQ(ok.command.kind, CommandKind::Advance);
    EXPECT_EQ(ok.command.seconds, 600u);
    EXPECT_TRUE(parseCommand("advance 0", options).ok);
    EXPECT_TRUE(parseCommand("advance " + std::to_string(kMaxAdvanceSeconds), options).ok);
    for (const char* line : {"advance", "advance ", "advance -1", "advance 1.5", "advance 1 2",
                             "advance 40000001"})
        EXPECT_FALSE(parseCommand(line, options).ok) << line;
}

} // namespace
} // namespace kestrune::client
