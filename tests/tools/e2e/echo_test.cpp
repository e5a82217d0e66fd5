// The client and the server together: login replies and echoes of text and hex blocks.
#include "e2e/tools_fixture.h"

namespace tools_test {
namespace {

// The user id 4000000000 is above 2147483647, so it would show up as a negative number if anything
// on the way held it as a signed 32-bit value. Reply code 7 differs from the 0 that other tests
// wait for, so a server that ignored the option would fail here.
TEST_F(ToolsTest, LoginReplyCarriesTheServersCodeAndTheUserId) {
    startServer({"--reply-code", "7"});
    ToolProcess& client = startClient({"--user", "4000000000"});
    EXPECT_TRUE(client.waitForLine("login-reply 7")) << client.allOutput();
    const auto login = server().waitForPrefix("login 127.0.0.1:");
    ASSERT_TRUE(login);
    // The spaces on both sides pin the whole number: 40000000001 would not match.
    EXPECT_NE(server().out()[*login].find(" user 4000000000 "), std::string::npos);
    EXPECT_NE(server().out()[*login].find(" reply 7 "), std::string::npos);
    // The reply is numbered: the client acknowledges it and the server stops resending it.
    const std::string& line = server().out()[*login];
    // The last word of the login line is the reply's sequence number. The space in " seq " before
    // it keeps 2 from matching an acknowledgement of 12.
    const std::string replySeq = line.substr(line.rfind(' ') + 1);
    EXPECT_TRUE(server().waitForLine([&](const std::string& event) {
        return startsWith(event, "ack ") && endsWith(event, " seq " + replySeq);
    })) << server().allOutput();
}

// One line typed to the client and the complete output line it must lead to. The name becomes part
// of the gtest test name, so it must be unique and hold only letters, digits and underscores.
struct TextCase {
    const char* name;
    std::string line;
    std::string expected;
};

// Test names say which case failed; gtest would otherwise print the object's bytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class TextEcho : public ToolsTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(TextEcho, ComesBackAsTheSameBytes) {
    startServer();
    ToolProcess& client = loggedInClient();
    client.writeLine(GetParam().line);
    EXPECT_TRUE(client.waitForLine(GetParam().expected)) << client.allOutput();
}

// The single space after the second code is a separator and the rest is the block. In
// "spaces_kept" that leaves one space, "two", two spaces, "spaces" and one space: 1+3+2+6+1 = 13
// bytes. An empty block's line ends right after its length 0, with no trailing space.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextEcho,
    ::testing::Values(
        TextCase{"word", "send 1 2 hello", "data 1 2 5 68656c6c6f"},
        TextCase{"empty_after_the_space", "send 9 8 ", "data 9 8 0"},
        TextCase{"no_text_at_all", "send 9 8", "data 9 8 0"},
        TextCase{"spaces_kept", "send 3 4  two  spaces ", "data 3 4 13 2074776f202073706163657320"},
        TextCase{"utf8_bytes_and_largest_codes", "send 65535 65535 \xc3\xa9", "data 65535 65535 2 c3a9"},
        TextCase{"zero_codes", "send 0 0 x", "data 0 0 1 78"}),
    [](const auto& param) { return std::string(param.param.name); });

class HexEcho : public ToolsTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(HexEcho, ComesBackWholeInLowercase) {
    startServer();
    ToolProcess& client = loggedInClient();
    const std::vector<std::uint8_t> block = pattern(GetParam(), 0xa0);
    std::string hex = hexOf(block);
    std::string upper = hex;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values.
    // The block goes out in capitals and must come back in lowercase.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // For size 0 the command carries no hex argument at all, and the expected line ends at the
    // length: "data 11 12 0".
    client.writeLine("sendhex 11 12" + (block.empty() ? std::string() : " " + upper));
    const std::string expected = "data 11 12 " + std::to_string(block.size()) +
                                 (block.empty() ? std::string() : " " + hex);
    EXPECT_TRUE(client.waitForLine(expected)) << client.allOutput();
    EXPECT_TRUE(server().waitForPrefix("data 127.0.0.1:"));
}

// 994 bytes is the longest block; 7, 8 and 9 sit around a cipher block's edge.
INSTANTIATE_TEST_SUITE_P(Sizes, HexEcho, ::testing::Values(0, 1, 7, 8, 9, 994));

// The codes 21 and 22 survive; only the block is shown as null, which sets it apart from an empty
// block, shown as length 0.
TEST_F(ToolsTest, ShortBlockQuirkIsShownAsNull) {
    startServer({"--quirk", "short-block"});
    ToolProcess& client = loggedInClient();
    client.writeLine("send 21 22 abc");
    EXPECT_TRUE(client.waitForLine("data 21 22 null")) << client.allOutput();
}

// Here the codes are lost too: 21 and 22 went out, but 0 and 0 are shown.
TEST_F(ToolsTest, EmptyBodyQuirkIsShownAsAnEmptyBlockWithZeroCodes) {
    startServer({"--quirk", "empty-body"});
    ToolProcess& client = loggedInClient();
    client.writeLine("send 21 22 abc");
    EXPECT_TRUE(client.waitForLine("data 0 0 0")) << client.allOutput();
}

TEST_F(ToolsTest, EchoesComeInTheOrderSentAndOnlyOnce) {
    startServer();
    ToolProcess& client = loggedInClient();
    for (int i = 0; i < 20; ++i) client.writeLine("send 1 " + std::to_string(i) + " n" + std::to_string(i));
    ASSERT_TRUE(client.waitForPrefix("data 1 19 ")) << client.allOutput();
    // The echoes are counted only after the client has ended, so a second copy that it printed
    // before quitting makes a 21st line.
    client.writeLine("quit");
    ASSERT_TRUE(client.waitForExit());
    const auto echoes = linesStartingWith(client.out(), "data ");
    ASSERT_EQ(echoes.size(), 20u);
    for (int i = 0; i < 20; ++i) {
        const std::string text = "n" + std::to_string(i);
        // The position in the output must equal the second code: for i = 12 the text is "n12" and
        // the line "data 1 12 3 6e3132".
        EXPECT_EQ(echoes[static_cast<std::size_t>(i)],
                  "data 1 " + std::to_string(i) + " " + std::to_string(text.size()) + " " + hexOf(text));
    }
}

TEST_F(ToolsTest, SeveralClientsAreToldApartByAddress) {
    startServer();
    ToolProcess& first = loggedInClient({"--user", "1"});
    ToolProcess& second = loggedInClient({"--user", "2"});
    first.writeLine("send 1 1 first");
    second.writeLine("send 2 2 second");
    EXPECT_TRUE(first.waitForLine("data 1 1 5 " + hexOf(std::string("first"))));
    EXPECT_TRUE(second.waitForLine("data 2 2 6 " + hexOf(std::string("second"))));
    first.writeLine("quit");
    second.writeLine("quit");
    ASSERT_TRUE(first.waitForExit());
    ASSERT_TRUE(second.waitForExit());
    // One data line each: an echo delivered to the wrong client would be a second line in its
    // output.
    EXPECT_EQ(linesStartingWith(first.out(), "data ").size(), 1u);
    EXPECT_EQ(linesStartingWith(second.out(), "data ").size(), 1u);
    EXPECT_TRUE(server().waitForCount("login ", 2));
    EXPECT_EQ(linesStartingWith(server().out(), "login ").size(), 2u);
}

} // namespace
} // namespace tools_test
