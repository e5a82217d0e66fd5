// The client under the server's bad network: loss, duplication, reordering and delay in both
// directions. Whatever the network does, each block is echoed at most once, and what the
// library gives up it reports.
#include <map>

#include "e2e/tools_fixture.h"

namespace tools_test {
namespace {

using Millis = ToolProcess::Millis;

std::string blockText(int i) { return "block-" + std::to_string(i); }

// How often each block came back, by its second code; false when an echo is not a sent block.
bool countEchoes(const std::vector<std::string>& lines, int blocks, std::map<int, int>* counts) {
    for (const std::string& line : linesStartingWith(lines, "data ")) {
        bool known = false;
        for (int i = 0; i < blocks; ++i) {
            const std::string text = blockText(i);
            if (line == "data 1 " + std::to_string(i) + " " + std::to_string(text.size()) + " " + hexOf(text)) {
                ++(*counts)[i];
                known = true;
            }
        }
        if (!known) return false;
    }
    return true;
}

TEST_F(ToolsTest, UnderLossEachBlockIsEchoedOnceOrReportedAsGivenUp) {
    // The client never acknowledges a copy of a packet it has, so after a lost acknowledgement
    // the server resends until it gives up: keep that short, but long enough that an echo is
    // not lost every time (0.3^13).
    startServer({"--loss", "0.3", "--seed", "20240601", "--resend-ms", "20", "--max-resends", "12"});
    ToolProcess& client = startClient({}, true);

    // The login itself may be lost.
    ASSERT_TRUE(logInThroughLosses(client)) << client.allOutput();
    waitForQuiet(client, server());

    const int blocks = 12;
    const std::size_t dataStart = client.out().size();
    for (int i = 0; i < blocks; ++i) client.writeLine("send 1 " + std::to_string(i) + " " + blockText(i));
    // Three periods of 10 seconds: every client packet is then acknowledged or given up.
    for (int round = 0; round < 3; ++round) {
        waitForQuiet(client, server());
        client.writeLine("advance 10");
    }
    waitForQuiet(client, server(), 300);

    std::map<int, int> echoes;
    ASSERT_TRUE(countEchoes(client.out(), blocks, &echoes)) << client.allOutput();
    int givenUp = 0;
    for (const std::string& line : linesStartingWith(client.out(), "packet ", dataStart))
        if (endsWith(line, " time out")) ++givenUp;
    for (const auto& [block, count] : echoes) EXPECT_EQ(count, 1) << "block " << block;
    EXPECT_GE(static_cast<int>(echoes.size()) + givenUp, blocks) << client.allOutput();
    EXPECT_FALSE(linesStartingWith(server().out(), "drop ").empty()) << "the network lost nothing";
}

TEST_F(ToolsTest, DuplicatedDatagramsAreHandledOnce) {
    startServer({"--dup", "1"});
    ToolProcess& client = loggedInClient();
    const int blocks = 5;
    for (int i = 0; i < blocks; ++i) client.writeLine("send 1 " + std::to_string(i) + " " + blockText(i));
    ASSERT_TRUE(client.waitForPrefix("data 1 4 "));
    waitForQuiet(client, server());

    std::map<int, int> echoes;
    ASSERT_TRUE(countEchoes(client.out(), blocks, &echoes)) << client.allOutput();
    EXPECT_EQ(echoes.size(), static_cast<std::size_t>(blocks));
    for (const auto& [block, count] : echoes) EXPECT_EQ(count, 1) << "block " << block;
    // Both sides saw the copies and refused them.
    EXPECT_FALSE(linesStartingWith(server().out(), "duplicate ").empty()) << server().allOutput();
    bool clientRefusedCopy = false;
    for (const std::string& line : client.out())
        clientRefusedCopy = clientRefusedCopy || endsWith(line, " is duplicated");
    EXPECT_TRUE(clientRefusedCopy) << client.allOutput();
    EXPECT_EQ(linesStartingWith(server().out(), "data ").size(), static_cast<std::size_t>(blocks));
}

TEST_F(ToolsTest, ReorderedDatagramsAreEachEchoedOnce) {
    startServer({"--reorder", "0.5", "--hold-ms", "20", "--seed", "7"});
    ToolProcess& client = loggedInClient();
    const int blocks = 10;
    for (int i = 0; i < blocks; ++i) client.writeLine("send 1 " + std::to_string(i) + " " + blockText(i));
    waitForQuiet(client, server());

    std::map<int, int> echoes;
    ASSERT_TRUE(countEchoes(client.out(), blocks, &echoes)) << client.allOutput();
    EXPECT_EQ(echoes.size(), static_cast<std::size_t>(blocks)) << client.allOutput();
    for (const auto& [block, count] : echoes) EXPECT_EQ(count, 1) << "block " << block;
    EXPECT_FALSE(linesStartingWith(server().out(), "hold ").empty()) << server().allOutput();
}

TEST_F(ToolsTest, DelayBothWaysShowsInTheClientsRoundTrips) {
    // Real clocks on both sides: the server's loop must wake when a delayed datagram is due.
    startServer({"--delay-ms", "100", "--jitter-ms", "20", "--seed", "11"});
    ToolProcess& client = loggedInClient();
    for (int i = 0; i < 3; ++i) client.writeLine("send 1 " + std::to_string(i) + " " + blockText(i));
    ASSERT_TRUE(client.waitForPrefix("data 1 2 ")) << client.allOutput();
    waitForQuiet(client, server());
    const std::size_t from = client.out().size();
    client.writeLine("stats");
    const auto line = client.waitForPrefix("stats queue=", from);
    ASSERT_TRUE(line) << client.allOutput();
    const std::string& stats = client.out()[*line];
    const auto value = [&stats](const std::string& name) {
        const std::size_t at = stats.find(" " + name + "=");
        return at == std::string::npos ? 0 : std::stoull(stats.substr(at + name.size() + 2));
    };
    EXPECT_GE(value("rtt-samples"), 1u) << stats;
    // 100 ms each way, give or take 20: never under 160 ms, less the two whole milliseconds the
    // server's clock may count short of a clock read between its ticks.
    EXPECT_GE(value("rtt-min-ms"), 158u) << stats;
    EXPECT_LT(value("rtt-min-ms"), 2000u) << stats;
    EXPECT_GE(value("rtt-smoothed-ms"), 158u) << stats;
}

} // namespace
} // namespace tools_test
