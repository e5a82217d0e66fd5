// Regression: a lost acknowledgement stalled the server for good. The server resends a packet
// until the client acknowledges it; when the client's acknowledgement was lost, the resent copy
// was refused as a duplicate and never acknowledged, so the server could never learn that the
// packet had arrived (on a link losing 20% each way, the first lost acknowledgement of the login
// reply stopped the long run before any data moved). Copies of packets the window has accepted
// are now acknowledged again and handled no further; packets it refuses for any other reason are
// still not acknowledged, since they never arrived.
#include "loopback_fixture.h"
#include "support/server_datagram.h"

using namespace kestrune; // the library's internals under test

namespace e2e {
namespace {

using LostAcknowledgement = LoopbackTest;

TEST_F(LostAcknowledgement, CopyOfDeliveredDataIsAcknowledgedAgainAndNotDeliveredAgain) {
    loggedIn(100);
    for (int copy = 0; copy < 3; ++copy) server.sendData(101, 0, 1, 2, {0xaa, 0xbb});
    server.settle();
    ASSERT_EQ(host->data.size(), 1u);
    const std::vector<ReceivedDatagram> acks = server.withCommand(command::kAck);
    ASSERT_EQ(acks.size(), 4u); // the login reply's, then one for every arrival of 101
    for (std::size_t i = 1; i < acks.size(); ++i) EXPECT_EQ(TestServer::headerOf(acks[i]).seq, 101);
    EXPECT_NE(out.text().find("packet 101 is duplicated\n"), std::string::npos);
}

TEST_F(LostAcknowledgement, CopyOfTheLoginReplyIsAcknowledgedAgainAndReportedOnce) {
    const std::uint16_t loginSeq = loggedIn(100);
    server.sendLoginReply(100, loginSeq, 1);
    server.settle();
    EXPECT_EQ(host->loginReplies, (std::vector<std::uint16_t>{1}));
    const std::vector<ReceivedDatagram> acks = server.withCommand(command::kAck);
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(TestServer::headerOf(acks[1]).seq, 100);
}

TEST_F(LostAcknowledgement, CopyAboveTheBaseIsAcknowledgedAgain) {
    loggedIn(100);
    server.sendData(103, 0, 1, 2, {1}); // held in the window's bits, the base stays at 101
    server.sendData(103, 0, 1, 2, {1});
    server.settle();
    EXPECT_EQ(host->data.size(), 1u);
    EXPECT_EQ(server.withCommand(command::kAck).size(), 3u);
}

// Refused packets that never came in, or that the client never acknowledges: no answer.
struct Unanswered {
    const char* name;
    std::uint16_t seq;
    std::uint16_t command;
};

void PrintTo(const Unanswered& c, std::ostream* os) { *os << c.name; }

class RefusedWithoutAnswer : public LoopbackTest, public ::testing::WithParamInterface<Unanswered> {};

TEST_P(RefusedWithoutAnswer, IsNotAcknowledged) {
    loggedIn(100); // the window is seeded at 100 and its base is now 101
    const Unanswered& c = GetParam();
    server.send(c.seq, 0, c.command, dataBody(1, 2, {1}));
    server.send(c.seq, 0, c.command, dataBody(1, 2, {1}));
    server.settle();
    EXPECT_EQ(server.withCommand(command::kAck).size(), 1u); // the login reply's only
    EXPECT_TRUE(host->data.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedWithoutAnswer,
    ::testing::Values(Unanswered{"beyond_the_window", 101 + 32, command::kServerData},
                      Unanswered{"numbered_before_the_window_was_seeded", 99, command::kServerData},
                      Unanswered{"keep_alive_reply_copy", 101, command::kKeepAliveReply},
                      Unanswered{"unknown_command_copy", 101, 7}),
    [](const auto& tc) { return std::string(tc.param.name); });

// A copy that the header check refuses is not one of this session's packets, whatever its number:
// only copies with the right version and session id are acknowledged again.
struct ForeignCopy {
    const char* name;
    std::uint16_t version;
    std::uint32_t sessionIdFlip; // XORed into the session's id
    std::uint16_t command;
};

void PrintTo(const ForeignCopy& c, std::ostream* os) { *os << c.name; }

class CopyWithABadHeader : public LoopbackTest, public ::testing::WithParamInterface<ForeignCopy> {};

TEST_P(CopyWithABadHeader, IsNotAcknowledged) {
    loggedIn(100); // 100 came in: a good copy of it would be acknowledged again
    const ForeignCopy& c = GetParam();
    ServerDatagram copy;
    copy.version = c.version;
    copy.sessionId = server.sessionId() ^ c.sessionIdFlip;
    copy.seq = 100;
    copy.command = c.command;
    copy.body = c.command == command::kServerData ? dataBody(1, 2, {1}) : std::vector<std::uint8_t>{1};
    server.sendRaw(copy.bytes());
    server.settle();
    EXPECT_EQ(server.withCommand(command::kAck).size(), 1u); // the login reply's only
    EXPECT_TRUE(host->data.empty());
    EXPECT_EQ(host->loginReplies.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CopyWithABadHeader,
    ::testing::Values(ForeignCopy{"data_foreign_id_low_bit", 1, 1u, command::kServerData},
                      ForeignCopy{"data_foreign_id_high_bit", 1, 0x80000000u, command::kServerData},
                      ForeignCopy{"login_reply_foreign_id", 1, 0x00010000u, command::kLoginReply},
                      ForeignCopy{"data_version_0", 0, 0, command::kServerData},
                      ForeignCopy{"data_version_2", 2, 0, command::kServerData},
                      ForeignCopy{"login_reply_version_257", 257, 0, command::kLoginReply}),
    [](const auto& tc) { return std::string(tc.param.name); });

} // namespace
} // namespace e2e
