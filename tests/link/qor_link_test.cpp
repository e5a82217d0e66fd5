// The link's own bookkeeping: its one server session, the server address of a login, the sweep
// and the removal by name.
#include <gtest/gtest.h>


#include "link/qor_link.h"
#include "link/socket_registry.h"
#include "support/text_capture.h"
#include "support/manual_clock.h"
#include "support/recording_host.h"
#include "transport/server_session.h"

using namespace kestrune; // the library's internals under test

namespace {

// Members are set up in declaration order, so the host exists before currentLink is dereferenced,
// and the link is bound before its session is looked up.
class Link : public ::testing::Test {
protected:
    ManualClock clock;
    TextCapture out{TextCapture::Channel::TransportLine};
    RecordingHost host;
    QorLink& link = *currentLink;
    // Bound once per test. It does not follow later changes, so a test that removes the session
    // asks link.firstSession() again.
    ServerSession& session = *link.firstSession();
};

TEST_F(Link, HoldsOneServerSessionNamedServerForItsModule) {
    ASSERT_NE(link.firstSession(), nullptr);
    EXPECT_EQ(session.name, "server");
    EXPECT_EQ(session.userId, 0u);
    EXPECT_EQ(session.link, &link);
    EXPECT_EQ(link.module, &host);
}

// The port is wider than 16 bits on purpose: 0x10000 + 80 must be cut to its low 16 bits, giving
// the bytes 0 and 80. 0x1234 has two different non-zero bytes, so swapped ones would show.
struct PortCase {
    unsigned port;
    std::uint8_t high, low;
};

class LoginAddress : public Link, public ::testing::WithParamInterface<PortCase> {};

TEST_P(LoginAddress, IsFamilyTwoPortHighByteFirstAndTheDottedAddress) {
    const std::uint8_t key[8] = {};
    host.login("127.0.0.1", GetParam().port, 8, key);
    // Read byte by byte, because a port compared as a number would depend on the byte order of the
    // machine.
    const std::uint8_t* bytes = reinterpret_cast<const std::uint8_t*>(&session.peerAddress);
    EXPECT_EQ(session.peerAddress.family, 2);
    EXPECT_EQ(bytes[2], GetParam().high);
    EXPECT_EQ(bytes[3], GetParam().low);
    EXPECT_EQ(bytes[4], 127);
    EXPECT_EQ(bytes[5], 0);
    EXPECT_EQ(bytes[6], 0);
    EXPECT_EQ(bytes[7], 1);
    for (int i = 8; i < 16; ++i) EXPECT_EQ(bytes[i], 0);
    EXPECT_EQ(session.userId, 8u);
}

INSTANTIATE_TEST_SUITE_P(Ports, LoginAddress,
                         ::testing::Values(PortCase{80, 0, 80}, PortCase{0x10000 + 80, 0, 80},
                                           PortCase{0x1234, 0x12, 0x34}));

// Each call misses by one thing: the user id, the last letter of the name, or a null name, which
// must match nothing.
TEST_F(Link, RemoveSessionNeedsNameAndUserIdToMatch) {
    session.userId = 8;
    link.removeSession("server", 7);
    link.removeSession("serve", 8);
    link.removeSession(nullptr, 8);
    EXPECT_EQ(link.firstSession(), &session);
}

TEST_F(Link, RemovingTheSessionClosesItsSocket) {
    // Copied first, so that both lookups ask for the same number whatever the removal does to
    // socketHandle.
    const std::int32_t handle = socketHandle;
    ASSERT_TRUE(socketRegistry().lookup(handle, nullptr));
    link.removeSession("server", session.userId);
    EXPECT_EQ(link.firstSession(), nullptr);
    EXPECT_FALSE(socketRegistry().lookup(handle, nullptr)) << "a socket left open with no session";
}

TEST_F(Link, SweepRunsTheServerSessionsQueue) {
    const std::uint8_t key[8] = {};
    host.login("127.0.0.1", 9, 1, key);
    // Moving the manual clock makes the unanswered login packet due for retransmission without any
    // real waiting.
    clock.advanceSeconds(10);
    link.sweepSendQueues();
    EXPECT_NE(out.text().find("retransmit packet "), std::string::npos);
}

TEST_F(Link, DeliverDataHandsNullAndZeroOnUnchanged) {
    link.deliverData(nullptr, 0, 3, 4);
    ASSERT_EQ(host.data.size(), 1u);
    EXPECT_TRUE(host.data[0].null);
    EXPECT_EQ(host.data[0].code1, 3);
    EXPECT_EQ(host.data[0].code2, 4);
}

// Logging out empties the send queue, but the link still holds the same session object afterwards.
TEST_F(Link, LogoutKeepsTheSession) {
    const std::uint8_t key[8] = {};
    host.login("127.0.0.1", 9, 1, key);
    host.UDP_Logout();
    EXPECT_EQ(link.firstSession(), &session);
    EXPECT_TRUE(session.sendQueue.empty());
}

} // namespace
