// The server under load and abuse, through its real command line: the session cap, idle
// sessions dropped on the test build's manual clock, the resend limit towards an address that
// never answers, and a standard output that nobody reads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <sstream>

#include "e2e/tools_fixture.h"

namespace tools_test {
namespace {

using Millis = ToolProcess::Millis;

// A bare UDP socket on 127.0.0.1 that plays a client which sends and never acknowledges.
class RawPeer {
public:
    explicit RawPeer(std::uint16_t serverPort) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        server_.sin_family = AF_INET;
        server_.sin_port = htons(serverPort);
        server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    ~RawPeer() { ::close(fd_); }
    bool ok() const { return fd_ >= 0; }

    void send(const std::vector<std::uint8_t>& bytes) {
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&server_),
                 sizeof server_);
    }
    // Datagrams that arrive within the time given, up to enough.
    int countArrivals(Millis within, int enough = 1 << 30) {
        int count = 0;
        const auto deadline = std::chrono::steady_clock::now() + within;
        for (;;) {
            const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || count >= enough) return count;
            pollfd watch{fd_, POLLIN, 0};
            if (::poll(&watch, 1, static_cast<int>(left.count())) <= 0) continue;
            std::uint8_t buffer[2048];
            if (::recv(fd_, buffer, sizeof buffer, 0) >= 0) ++count;
        }
    }

private:
    int fd_;
    sockaddr_in server_{};
};

std::vector<std::uint8_t> loginDatagram(std::uint32_t session) {
    std::vector<std::uint8_t> d = {0, 1, 0, 0, 0, 0,
                                   static_cast<std::uint8_t>(session >> 24), static_cast<std::uint8_t>(session >> 16),
                                   static_cast<std::uint8_t>(session >> 8), static_cast<std::uint8_t>(session),
                                   0, 9, 0, 0, 0, 2, 0, 0, 0, 1, 0, 8};
    for (int i = 0; i < 8; ++i) d.push_back(static_cast<std::uint8_t>(0x40 + i));
    d.insert(d.end(), {0, 0, 0, 0, 0, 1, 0, 0, 0, 0});
    return d;
}

TEST_F(ToolsTest, ALoginBeyondMaxClientsIsRefusedAndCounted) {
    startServer({"--max-clients", "1"});
    loggedInClient();
    ToolProcess& second = startClient();
    ASSERT_TRUE(server().waitForPrefix("refused-login 127.0.0.1:")) << server().allOutput();
    EXPECT_FALSE(second.waitForPrefix("login-reply ", 0, Millis(300))) << "no session, no reply";
    server().terminate();
    ASSERT_TRUE(server().waitForExit());
    server().pump();
    const auto stats = server().waitForPrefix("stats ");
    ASSERT_TRUE(stats) << server().allOutput();
    const std::string& line = server().out()[*stats];
    EXPECT_EQ(numberAfter(line, "sessions"), 1u);
    EXPECT_GE(numberAfter(line, "refused-logins"), 1u);
    // NAME=VALUE pairs as the client's stats lines have them, under the names they always had.
    EXPECT_TRUE(startsWith(line, "stats sessions=1 pending=")) << line;
    std::istringstream words(line.substr(6));
    for (std::string word; words >> word;) {
        const std::size_t equals = word.find('=');
        EXPECT_TRUE(equals != std::string::npos && equals > 0 && equals + 1 < word.size() &&
                    word.find_first_not_of("0123456789", equals + 1) == std::string::npos)
            << word << " in " << line;
    }
    for (const char* name : {"stale-logins", "refused-takeover", "over-budget", "expired", "resends", "given-up",
                             "withheld", "busy", "too-old", "send-failures", "lines-dropped", "rss-kb"})
        EXPECT_NE(line.find(std::string(" ") + name + "="), std::string::npos) << name;
}

TEST_F(ToolsTest, ASessionSilentForIdleSecondsIsDroppedOnTheManualClock) {
    startServer({"--idle-s", "120"}, true);
    ToolProcess& client = loggedInClient();
    ASSERT_TRUE(server().waitForPrefix("ack 127.0.0.1:")) << "the login reply was acknowledged";
    server().writeLine("advance 119");
    ASSERT_TRUE(server().waitForLine("clock advanced 119 s"));
    client.writeLine("keepalive"); // heard again: the 120 seconds start over
    ASSERT_TRUE(server().waitForPrefix("keepalive ")) << server().allOutput();
    const std::size_t mark = server().out().size();
    server().writeLine("advance 119");
    ASSERT_TRUE(server().waitForLine("clock advanced 119 s", mark));
    EXPECT_TRUE(linesStartingWith(server().out(), "expired ").empty()) << server().allOutput();
    server().writeLine("advance 1");
    const auto expired = server().waitForPrefix("expired 127.0.0.1:");
    ASSERT_TRUE(expired) << server().allOutput();
    EXPECT_TRUE(endsWith(server().out()[*expired], " after 120 s of silence")) << server().out()[*expired];
    client.writeLine("send 1 2 late");
    EXPECT_TRUE(server().waitForPrefix("unknown-session 127.0.0.1:")) << "the session is gone";
}

TEST_F(ToolsTest, ALoginThatIsNeverAcknowledgedIsAnsweredThreeTimes) {
    startServer({"--resend-ms", "30"});
    RawPeer peer(port_);
    ASSERT_TRUE(peer.ok());
    peer.send(loginDatagram(0x01020304));
    EXPECT_EQ(peer.countArrivals(Millis(600)), 3) << server().allOutput();
    EXPECT_TRUE(server().waitForPrefix("give-up ")) << server().allOutput();
}

TEST_F(ToolsTest, AServerWhoseOutputIsNotReadStillAnswersAndCountsTheLinesItDropped) {
    startServer();
    // From here on nobody reads the server's standard output until the client is in.
    // Bursts of junk, one bad-packet line each, about 2 MB of lines in all: more than the pipe
    // and the server's buffer hold. After each burst a login, whose reply shows that the server
    // has taken the burst in, so that the socket's own buffer never overflows.
    RawPeer noise(port_);
    ASSERT_TRUE(noise.ok());
    const std::vector<std::uint8_t> junk = {1, 2, 3, 4, 5};
    int replies = 0;
    for (std::uint32_t burst = 0; burst < 400; ++burst) {
        for (int i = 0; i < 100; ++i) noise.send(junk);
        noise.send(loginDatagram(burst + 1));
        replies += noise.countArrivals(Millis(1000), 1);
    }
    EXPECT_EQ(replies, 400) << "every burst was answered";
    ToolProcess& client = loggedInClient();
    client.writeLine("send 1 2 still-answered");
    EXPECT_TRUE(client.waitForPrefix("data 1 2 14 ")) << client.allOutput();

    const std::regex dropped("[0-9]+ lines dropped");
    const auto line = server().waitForLine(
        [&dropped](const std::string& text) { return std::regex_match(text, dropped); }, 0, Millis(10000));
    EXPECT_TRUE(line) << server().out().size() << " lines read";
}

} // namespace
} // namespace tools_test
