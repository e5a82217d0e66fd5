// Regression: a late copy of a packet from just before the window wrapped was delivered twice.
// When the in-order run passes 65535 the window waits to be seeded again by the next numbered
// packet; a copy of 65535 (or of any of the numbers the run had just passed) arriving then seeded
// it with its own number and reached the host a second time. Such copies are now refused, and
// acknowledged again like every copy of a packet that came in, also once the window has been
// seeded again after the wrap.
#include <algorithm>

#include "kestrune/message_loop.h"
#include "kestrune/observe.h"
#include "loopback_fixture.h"

using namespace kestrune; // the library's internals under test

namespace e2e {
namespace {

using WindowWrap = LoopbackTest;

TEST_F(WindowWrap, LateCopyFromBeforeTheWrapIsNotDeliveredTwice) {
    loggedIn(65533);
    server.sendData(65534, 0, 1, 1, {1});
    server.sendData(65535, 0, 1, 2, {2}); // the run passes 65535: the window waits for a seed
    server.sendData(65535, 0, 1, 2, {2}); // late copies
    server.sendData(65534, 0, 1, 1, {1});
    server.settle();
    ASSERT_EQ(host->data.size(), 2u);
    EXPECT_EQ(host->data[1].code2, 2);
    const std::vector<ReceivedDatagram> acks = server.withCommand(command::kAck);
    ASSERT_EQ(acks.size(), 5u); // login reply, 65534, 65535, and the copies of 65535 and 65534
    EXPECT_EQ(TestServer::headerOf(acks[3]).seq, 65535);
    EXPECT_EQ(TestServer::headerOf(acks[4]).seq, 65534);

    server.sendData(1, 0, 1, 4, {4}); // the numbers after the wrap seed the window as before
    server.sendData(2, 0, 1, 5, {5});
    server.settle();
    ASSERT_EQ(host->data.size(), 4u);
    EXPECT_EQ(host->data[3].code2, 5);
}

// The server resends a packet from before the wrap whose acknowledgement was lost, after the
// window has been seeded again: it must hear about it, or it waits for that packet for good.
TEST_F(WindowWrap, CopyFromBeforeTheWrapAfterTheNewSeedIsAcknowledgedAgain) {
    loggedIn(65534);
    server.sendData(65535, 0, 1, 1, {1});
    server.sendData(1, 0, 1, 2, {2});
    server.sendData(2, 0, 1, 3, {3});
    server.sendData(65535, 0, 1, 1, {1});
    server.settle();
    EXPECT_EQ(host->data.size(), 3u);
    const std::vector<ReceivedDatagram> acks = server.withCommand(command::kAck);
    ASSERT_EQ(acks.size(), 5u);
    EXPECT_EQ(TestServer::headerOf(acks[4]).seq, 65535);
}

// Found by the receive-path fuzzer (fuzz/regressions/receive_path/): seeded at 65535, the run
// wrapped at once; 65534 then seeded the window again, and the run climbed back through 65535,
// which reached the host a second time.
TEST_F(WindowWrap, NumberBelowTheRunThatWrappedDoesNotSeedTheWindow) {
    loggedIn(65534);
    server.sendData(65535, 0, 1, 1, {1});
    server.sendData(65533, 0, 1, 2, {2}); // numbered before the session's first packet
    server.sendData(65535, 0, 1, 1, {1});
    server.settle();
    ASSERT_EQ(host->data.size(), 1u);
    const std::vector<ReceivedDatagram> acks = server.withCommand(command::kAck);
    ASSERT_EQ(acks.size(), 3u); // login reply, 65535, and its copy; nothing for 65533
    EXPECT_EQ(TestServer::headerOf(acks[2]).seq, 65535);
    server.sendData(1, 0, 1, 3, {3});
    server.settle();
    EXPECT_EQ(host->data.size(), 2u);
}

// Keep-alive replies numbered from `from` to `last` (accepted, never acknowledged, nothing for the
// host), in batches that the socket's buffer holds, each taken in before the next is sent (on
// the loopback a datagram is waiting as soon as its send returns).
void keepAliveReplies(TestServer& server, std::uint16_t from, std::uint16_t last) {
    constexpr std::uint32_t kBatch = 64;
    for (std::uint32_t seq = from; seq <= last;) {
        for (std::uint32_t end = std::min<std::uint32_t>(seq + kBatch, last + 1u); seq < end; ++seq)
            server.send(static_cast<std::uint16_t>(seq), 0, command::kKeepAliveReply, {});
        while (kestrune_dispatch(0) > 0) {
        }
    }
    server.settle();
}

// A replay of a lower-half number received before the wrap seeded the window again: it reached
// the host a second time, and the server's own 1, 2, ... were then refused for good.
TEST_F(WindowWrap, ReplayOfALowerHalfNumberFromBeforeTheWrapIsACopy) {
    loggedIn(30000);
    keepAliveReplies(server, 30001, 30004);
    server.sendData(30005, 0, 1, 5, {5});
    keepAliveReplies(server, 30006, 65535); // the run passes 65535: the window waits for a seed
    ASSERT_EQ(host->data.size(), 1u);
    const std::size_t acksBefore = server.withCommand(command::kAck).size();

    server.sendData(30005, 0, 1, 5, {5}); // the replay
    server.sendData(1, 0, 1, 6, {6});     // the server's own numbers after its wrap
    server.sendData(2, 0, 1, 7, {7});
    server.sendData(30005, 0, 1, 5, {5}); // the replay again, once the window is seeded
    server.settle();
    ASSERT_EQ(host->data.size(), 3u) << out.text();
    EXPECT_EQ(host->data[1].code2, 6);
    EXPECT_EQ(host->data[2].code2, 7);
    const std::vector<ReceivedDatagram> acks = server.withCommand(command::kAck);
    ASSERT_EQ(acks.size(), acksBefore + 4); // both copies are acknowledged again, as are 1 and 2
    EXPECT_EQ(TestServer::headerOf(acks[acksBefore]).seq, 30005);
    EXPECT_EQ(TestServer::headerOf(acks[acksBefore + 3]).seq, 30005);
    kestrune_statistics statistics{};
    statistics.size = sizeof statistics;
    ASSERT_EQ(kestrune_cxx_get_statistics(host.get(), &statistics), 0);
    EXPECT_EQ(statistics.session.duplicates_refused, 2u);
    EXPECT_EQ(statistics.session.refused_window, 0u);
}

TEST_F(WindowWrap, ALoginForgetsTheWrap) {
    loggedIn(65535);
    host->UDP_Logout();
    const std::uint16_t loginSeq = loginSeen();
    server.sendLoginReply(65535, loginSeq, 1); // a new session may start at any number
    server.settle();
    EXPECT_EQ(host->loginReplies.size(), 2u);
}

// Every login starts the window afresh: the new session's server may start at any number, below
// the old base or in the upper half after the old run wrapped, and nothing the window held for the
// old session counts for the new one.
struct NewSession {
    const char* name;
    std::uint16_t oldSeed;
    std::vector<std::uint16_t> oldData; // after the old login reply
    std::uint16_t newSeed;
    std::vector<std::uint16_t> newData; // after the new login reply, every one to be delivered
};

void PrintTo(const NewSession& c, std::ostream* os) { *os << c.name; }

class LoginWindow : public LoopbackTest, public ::testing::WithParamInterface<NewSession> {};

TEST_P(LoginWindow, StartsAfresh) {
    const NewSession& c = GetParam();
    loggedIn(c.oldSeed);
    for (const std::uint16_t seq : c.oldData) server.sendData(seq, 0, 1, 1, {1});
    server.settle();
    host->data.clear();
    host->loginReplies.clear();

    const std::uint16_t loginSeq = loginSeen();
    server.sendLoginReply(c.newSeed, loginSeq, 2);
    for (const std::uint16_t seq : c.newData) server.sendData(seq, 0, 2, seq, {2});
    server.settle();
    EXPECT_EQ(host->loginReplies, std::vector<std::uint16_t>{2}) << out.text();
    ASSERT_EQ(host->data.size(), c.newData.size()) << out.text();
    for (std::size_t i = 0; i < c.newData.size(); ++i) EXPECT_EQ(host->data[i].code2, c.newData[i]);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoginWindow,
    ::testing::Values(NewSession{"after_a_wrap_top_number", 65535, {}, 65535, {}},
                      NewSession{"after_a_wrap_upper_half", 65534, {65535, 1}, 0x8000, {0x8001}},
                      NewSession{"below_the_old_base", 5000, {5001, 5002}, 100, {101, 102}},
                      NewSession{"old_bits_held_above_the_base", 100, {102, 104}, 100, {101, 102, 103, 104}}),
    [](const auto& tc) { return std::string(tc.param.name); });

} // namespace
} // namespace e2e
