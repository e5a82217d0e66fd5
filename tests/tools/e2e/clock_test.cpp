// The test build of the client (--manual-clock): the library's 10-second retransmissions, its
// 10-minute silence and the client's own timers, with time moved by "advance SECONDS".
#include "e2e/tools_fixture.h"

namespace tools_test {
namespace {

TEST_F(ToolsTest, AnUnansweredLoginIsResentTwiceThenGivenUp) {
    startServer({"--loss", "1"}); // the server hears nothing
    ToolProcess& client = startClient({}, true);
    ASSERT_TRUE(server().waitForPrefix("drop in "));
    client.writeLine("advance 9");
    client.writeLine("netcut"); // a marker: nothing was due yet
    const auto marker = client.waitForLine("netcut no");
    ASSERT_TRUE(marker);
    EXPECT_TRUE(linesStartingWith(client.out(), "retransmit ").empty());

    client.writeLine("advance 1");
    const auto first = client.waitForPrefix("retransmit packet ");
    ASSERT_TRUE(first) << client.allOutput();
    const std::string seq = client.out()[*first].substr(std::string("retransmit packet ").size());
    client.writeLine("advance 10");
    ASSERT_TRUE(client.waitForLine("retransmit packet " + seq, *first + 1));
    client.writeLine("advance 10");
    EXPECT_TRUE(client.waitForLine("packet " + seq + " time out")) << client.allOutput();
    client.writeLine("advance 10");
    client.writeLine("quit");
    ASSERT_TRUE(client.waitForExit());
    EXPECT_EQ(linesStartingWith(client.out(), "retransmit ").size(), 2u) << "nothing after giving up";
    // The server's lines come through a pipe: wait for the third, then make sure no fourth follows.
    EXPECT_TRUE(server().waitForCount("drop in ", 3)) << server().allOutput();
    server().pump(ToolProcess::Millis(50));
    EXPECT_EQ(linesStartingWith(server().out(), "drop in ").size(), 3u) << server().allOutput();
}

TEST_F(ToolsTest, WithoutAutomaticSweepsOnlyTheSweepCommandResends) {
    startServer({"--loss", "1"});
    ToolProcess& client = startClient({"--sweep-ms", "0"}, true);
    client.writeLine("advance 30");
    client.writeLine("netcut");
    ASSERT_TRUE(client.waitForLine("netcut no"));
    EXPECT_TRUE(linesStartingWith(client.out(), "retransmit ").empty());
    client.writeLine("sweep");
    EXPECT_TRUE(client.waitForPrefix("retransmit packet ")) << client.allOutput();
}

TEST_F(ToolsTest, NetCutAfterMoreThanTenMinutesOfSilence) {
    startServer();
    ToolProcess& client = loggedInClient({}, true);
    client.writeLine("advance 600");
    client.writeLine("netcut");
    ASSERT_TRUE(client.waitForLine("netcut no")) << "exactly 600000 ms is not yet silence";
    const std::size_t mark = client.out().size();
    client.writeLine("advance 1");
    client.writeLine("netcut");
    ASSERT_TRUE(client.waitForLine("netcut yes", mark)) << client.allOutput();

    // Any accepted server packet ends the silence: the keep-alive's reply.
    client.writeLine("keepalive");
    ASSERT_TRUE(client.waitForLine(
        [](const std::string& line) { return endsWith(line, " is ACKed"); }, mark));
    const std::size_t afterReply = client.out().size();
    client.writeLine("netcut");
    EXPECT_TRUE(client.waitForLine("netcut no", afterReply)) << client.allOutput();
}

TEST_F(ToolsTest, KeepAliveTimerFollowsTheClock) {
    startServer();
    ToolProcess& client = loggedInClient({"--keepalive-s", "5"}, true);
    client.writeLine("advance 4");
    client.writeLine("netcut");
    ASSERT_TRUE(client.waitForLine("netcut no"));
    client.writeLine("advance 1");
    const auto first = server().waitForPrefix("keepalive ");
    ASSERT_TRUE(first) << server().allOutput();
    const std::string seq = server().out()[*first].substr(server().out()[*first].rfind(' ') + 1);
    ASSERT_TRUE(client.waitForLine("packet " + seq + " is ACKed"));
    // A keep-alive sent too early, at 4 seconds, would have reached the server before this one.
    EXPECT_EQ(linesStartingWith(server().out(), "keepalive ").size(), 1u) << server().allOutput();

    client.writeLine("advance 5");
    EXPECT_TRUE(server().waitForPrefix("keepalive ", *first + 1)) << server().allOutput();
}

TEST_F(ToolsTest, AdvanceIsRefusedWithoutTheManualClock) {
    startServer();
    ToolProcess& client = loggedInClient();
    client.writeLine("advance 10");
    EXPECT_TRUE(client.waitForErrorLine(
        [](const std::string& line) { return startsWith(line, "error: advance: "); }));
}

} // namespace
} // namespace tools_test
