// The host's sweep on a real loopback socket, with the calendar clock moved by hand.
#include "loopback_fixture.h"

using namespace kestrune; // the library's internals under test

namespace e2e {
namespace {

using Retransmission = LoopbackTest;

TEST_F(Retransmission, ResendsIdenticalBytesAtTenAndTwentySecondsAndGivesUpAtThirty) {
    loggedIn();
    send(pattern(40));
    // The login, the acknowledgement of its reply and the data make three.
    ASSERT_TRUE(server.waitForDatagrams(3));
    const ReceivedDatagram first = server.received().back();
    const std::uint16_t seq = lastHeader().seq;

    clock.advanceSeconds(9);
    host->UDP_CheckSendQueue();
    server.settle();
    EXPECT_EQ(server.received().size(), 3u);

    for (int resend = 1; resend <= 2; ++resend) {
        // Time adds up from the first send: 9 + 1 = 10 s for the first resend, then 10 more for
        // the second at 20 s.
        clock.advanceSeconds(resend == 1 ? 1 : 10);
        host->UDP_CheckSendQueue();
        ASSERT_TRUE(server.waitForDatagrams(3u + resend));
        EXPECT_EQ(server.received().back().bytes, first.bytes);
    }
    EXPECT_NE(out.text().find("retransmit packet " + std::to_string(seq) + "\n"),
              std::string::npos);

    clock.advanceSeconds(10);
    host->UDP_CheckSendQueue();
    server.settle();
    EXPECT_EQ(server.received().size(), 5u);
    EXPECT_NE(out.text().find("packet " + std::to_string(seq) + " time out\n"), std::string::npos);

    // Another sweep, at 40 s, shows that the packet given up is no longer resent.
    clock.advanceSeconds(10);
    host->UDP_CheckSendQueue();
    server.settle();
    EXPECT_EQ(server.received().size(), 5u);
}

TEST_F(Retransmission, AcknowledgedDataIsNotResent) {
    loggedIn(100);
    send(pattern(8));
    ASSERT_TRUE(server.waitForDatagrams(3));
    const std::uint16_t seq = lastHeader().seq;
    // The acknowledgement rides in the ack field of a keep-alive reply, which the client does not
    // answer; server data would draw an acknowledgement of its own and raise the count to 4.
    server.send(101, seq, command::kKeepAliveReply, {0, 0, 0, 0});
    server.settle();
    clock.advanceSeconds(10);
    host->UDP_CheckSendQueue();
    server.settle();
    EXPECT_EQ(server.received().size(), 3u);
}

TEST_F(Retransmission, KeepAliveIsAHeaderOnlyPacketThatIsQueued) {
    loggedIn();
    host->UDP_SendKeepActive();
    ASSERT_TRUE(server.waitForDatagrams(3));
    const ReceivedDatagram keepAlive = server.received().back();
    EXPECT_EQ(keepAlive.bytes.size(), 20u);
    EXPECT_EQ(lastHeader().command, command::kKeepAlive);
    clock.advanceSeconds(10);
    host->UDP_CheckSendQueue();
    ASSERT_TRUE(server.waitForDatagrams(4));
    EXPECT_EQ(server.received().back().bytes, keepAlive.bytes);
}

using Logout = LoopbackTest;

TEST_F(Logout, SendsOneHeaderOnlyPacketAndNothingIsEverResentAfterIt) {
    loggedIn();
    for (int i = 0; i < 3; ++i) send(pattern(5));
    ASSERT_TRUE(server.waitForDatagrams(5));
    host->UDP_Logout();
    ASSERT_TRUE(server.waitForDatagrams(6));
    EXPECT_EQ(server.received().back().bytes.size(), 20u);
    EXPECT_EQ(lastHeader().command, command::kLogout);
    // None of the three data packets was acknowledged. Sweeps at 10, 20, 30 and 40 s cover both
    // resend times and the giving up, so anything still queued, the logout included, would show as
    // a seventh datagram.
    for (int i = 0; i < 4; ++i) {
        clock.advanceSeconds(10);
        host->UDP_CheckSendQueue();
    }
    server.settle();
    EXPECT_EQ(server.received().size(), 6u);
}

TEST_F(Logout, ThenLoginWorksOnTheSameSession) {
    loggedIn(100);
    host->UDP_Logout();
    // The logout must be in before loginSeen takes its count, or it could be mistaken for the
    // login and yield the wrong sequence number.
    ASSERT_TRUE(server.waitForDatagrams(3));
    const std::uint16_t loginSeq = loginSeen();
    // 50 lies below 101, the base of the old session's window; it is accepted because a login
    // starts the window afresh.
    server.sendLoginReply(50, loginSeq, 9);
    server.settle();
    EXPECT_EQ(host->loginReplies, (std::vector<std::uint16_t>{1, 9}));
}

} // namespace
} // namespace e2e
