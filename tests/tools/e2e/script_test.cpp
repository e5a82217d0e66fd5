// The client driven by a script piped in at once, as a shell script would: the waits take the
// place of sleeps, and the exit status tells how the login went.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "e2e/tools_fixture.h"

namespace tools_test {
namespace {

// Runs the client as a child process, against a local server or a port where nobody listens, and
// judges it by its output lines and exit code. Most tests write the whole script, close the input
// and wait for the exit; the lines are complete by then, so the searches use a time-out of zero.
// The exit code is 0 after an answered login, 3 when the login got no answer and 4 when a later
// packet was given up. The last test talks to a running client step by step instead.
TEST_F(ToolsTest, APipedScriptWithWaitsGetsEveryEchoAndEndsWell) {
    startServer();
    ToolProcess& client = startClient({"--text", "--stats"});
    // All of it at once and the input closed: without the waits the end of input would end the
    // client before any reply.
    client.write("wait login\n"
                 "send 1 2 alpha\n"
                 "sendhex 3 4 00ff\n"
                 "send 5 6 omega\n"
                 "wait data 3\n"
                 "send 7 8 last one\n"
                 "wait data 1\n");
    client.closeInput();
    const auto exit = client.waitForExit();
    ASSERT_TRUE(exit) << client.allOutput();
    EXPECT_FALSE(exit->signaled);
    EXPECT_EQ(exit->code, 0) << client.allOutput();
    // With --text a printable body comes back in quotes, while 00ff stays hex. The third number is
    // the body's length in bytes: "last one" has 8, the space included.
    for (const char* line : {"login-reply 0", "data 1 2 5 \"alpha\"", "data 3 4 2 00ff",
                             "data 5 6 5 \"omega\"", "data 7 8 8 \"last one\""})
        EXPECT_TRUE(client.waitForLine(line, 0, ToolProcess::Millis(0))) << line << "\n"
                                                                         << client.allOutput();
    EXPECT_TRUE(linesStartingWith(client.out(), "wait-timeout").empty()) << client.allOutput();
    const auto counters = client.waitForPrefix("stats packets-sent=", 0, ToolProcess::Millis(0));
    ASSERT_TRUE(counters) << client.allOutput();
    // Five packets are the login and the four sends. The five delivered are likewise the login
    // reply and the four echoes.
    EXPECT_NE(client.out()[*counters].find("stats packets-sent=5 resent=0 acked=5 given-up=0 "),
              std::string::npos)
        << client.out()[*counters];
    EXPECT_NE(client.out()[*counters].find(" delivered=5 "), std::string::npos);
}

TEST_F(ToolsTest, WithNoServerTheLoginTimesOutWithinThirtyOneSecondsAndTheExitSaysSo) {
    port_ = unusedPort();
    ToolProcess& client = startClient({}, true);
    client.write("wait login 31000\n");
    client.closeInput();
    // The script may wait 31000 ms but the process gets only 20000 ms of real time, so the test
    // passes only if the client's clock runs ahead of the real one.
    const auto exit = client.waitForExit(ToolProcess::Millis(20000));
    ASSERT_TRUE(exit) << client.allOutput();
    EXPECT_FALSE(exit->signaled);
    EXPECT_EQ(exit->code, 3) << client.allOutput();
    EXPECT_TRUE(client.waitForLine("login-timeout", 0, ToolProcess::Millis(0))) << client.allOutput();
    // The login's own time-out ends the wait before its 31000 ms are up, so the wait itself must
    // not report one.
    EXPECT_TRUE(linesStartingWith(client.out(), "wait-timeout").empty()) << client.allOutput();
    // Two resends after the first sending: the login goes out three times in all.
    EXPECT_EQ(linesStartingWith(client.out(), "retransmit packet ").size(), 2u);
    // Where no answer came from, once, on standard error beside the event.
    EXPECT_EQ(client.err(), std::vector<std::string>{"error: no answer from 127.0.0.1:" + serverPortText() +
                                                     " (is the server running?)"})
        << client.allOutput();
}

// A wait for the login that ends by its time-out tells where no answer came from too; a wait
// that times out after the login was answered does not.
TEST_F(ToolsTest, AnUnansweredLoginSaysWhereNoAnswerCameFrom) {
    port_ = unusedPort();
    ToolProcess& client = startClient();
    // Two waits fail, yet the error is expected once: comparing the whole of standard error makes
    // a second copy fail the test.
    client.write("wait login 300\nwait login 300\n");
    client.closeInput();
    const auto exit = client.waitForExit();
    ASSERT_TRUE(exit) << client.allOutput();
    EXPECT_EQ(exit->code, 3);
    EXPECT_EQ(linesStartingWith(client.out(), "wait-timeout login").size(), 2u) << client.allOutput();
    EXPECT_EQ(client.err(), std::vector<std::string>{"error: no answer from 127.0.0.1:" + serverPortText() +
                                                     " (is the server running?)"})
        << client.allOutput();

    startServer();
    ToolProcess& answered = loggedInClient();
    answered.write("wait data 1 300\n");
    answered.closeInput();
    ASSERT_TRUE(answered.waitForExit());
    EXPECT_TRUE(answered.waitForLine("wait-timeout data", 0, ToolProcess::Millis(0))) << answered.allOutput();
    EXPECT_TRUE(answered.err().empty()) << answered.allOutput();
}

TEST_F(ToolsTest, AWaitThatTimesOutSaysSoAndTheScriptGoesOn) {
    port_ = unusedPort();
    ToolProcess& client = startClient({}, true);
    client.write("wait data 1 2000\nnetcut\n");
    client.closeInput();
    const auto exit = client.waitForExit();
    ASSERT_TRUE(exit) << client.allOutput();
    const auto timeout = client.waitForLine("wait-timeout data", 0, ToolProcess::Millis(0));
    ASSERT_TRUE(timeout) << client.allOutput();
    // Searching from the time-out line onwards proves the order: netcut ran after the wait had
    // failed.
    EXPECT_TRUE(client.waitForLine("netcut no", *timeout, ToolProcess::Millis(0)));
    EXPECT_EQ(exit->code, 3) << "the login was never answered";
}

TEST_F(ToolsTest, APacketGivenUpAfterTheLoginIsAnEventAndTheExitSaysSo) {
    startServer();
    ToolProcess& client = loggedInClient({}, true);
    // The server must be gone before the packet is written, or it could still acknowledge it.
    server().terminate();
    ASSERT_TRUE(server().waitForExit());
    client.write("sendhex 1 2 00\n"
                 "wait quiet 40000\n"
                 "stats\n");
    client.closeInput();
    const auto exit = client.waitForExit(ToolProcess::Millis(20000));
    ASSERT_TRUE(exit) << client.allOutput();
    EXPECT_EQ(exit->code, 4) << client.allOutput();
    const auto givenUp = client.waitForPrefix("given-up ", 0, ToolProcess::Millis(0));
    ASSERT_TRUE(givenUp) << client.allOutput();
    EXPECT_TRUE(endsWith(client.out()[*givenUp], " 5")) << client.out()[*givenUp];
    const auto counters = client.waitForPrefix("stats packets-sent=", 0, ToolProcess::Millis(0));
    ASSERT_TRUE(counters) << client.allOutput();
    // The one acknowledged packet is the login; the sendhex packet was resent twice and then given
    // up.
    EXPECT_NE(client.out()[*counters].find(" resent=2 acked=1 given-up=1 "), std::string::npos)
        << client.out()[*counters];
}

TEST_F(ToolsTest, SilenceAndItsEndAreEventLines) {
    startServer();
    ToolProcess& client = loggedInClient({}, true);
    client.writeLine("advance 601");
    ASSERT_TRUE(client.waitForLine("silent")) << client.allOutput();
    // Taken after the silence was reported, so only a later "heard" counts; the server's answer to
    // the keep-alive brings it.
    const std::size_t mark = client.out().size();
    client.writeLine("keepalive");
    EXPECT_TRUE(client.waitForLine("heard", mark)) << client.allOutput();
}

} // namespace
} // namespace tools_test
