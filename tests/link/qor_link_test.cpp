// The link's own bookkeeping: its one server session, the server address of a login, the sweep
// and the lookups by name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "link/qor_link.h"
#include "platform/platform.h"
#include "support/capture.h"
#include "support/manual_clock.h"
#include "support/recording_host.h"
#include "transport/server_session.h"

namespace {

class Link : public ::testing::Test {
protected:
    ManualClock clock;
    StreamCapture out{std::cout};
    RecordingHost host;
    QorLink& link = *currentLink;
    ServerSession& session = *dynamic_cast<ServerSession*>(link.sessions.front());
};

TEST_F(Link, HoldsOneServerSessionNamedServerForItsModule) {
    ASSERT_EQ(link.sessions.size(), 1u);
    EXPECT_EQ(session.name, "server");
    EXPECT_EQ(session.userId, 0u);
    EXPECT_EQ(session.link, &link);
    EXPECT_EQ(link.module, &host);
    EXPECT_EQ(link.findServerSession(), &session);
}

struct PortCase {
    unsigned port;
    std::uint8_t high, low;
};

class LoginAddress : public Link, public ::testing::WithParamInterface<PortCase> {};

TEST_P(LoginAddress, IsFamilyTwoPortHighByteFirstAndTheDottedAddress) {
    const std::uint8_t key[8] = {};
    host.login("127.0.0.1", GetParam().port, 8, key);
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

TEST_F(Link, RemoveSessionNeedsNameAndUserIdToMatch) {
    session.userId = 8;
    link.removeSession("server", 7);
    link.removeSession("serve", 8);
    link.removeSession(nullptr, 8);
    EXPECT_EQ(link.sessions.size(), 1u);
}

TEST_F(Link, SweepRunsTheServerSessionsQueue) {
    const std::uint8_t key[8] = {};
    host.login("127.0.0.1", 9, 1, key);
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

TEST_F(Link, LogoutKeepsTheSession) {
    const std::uint8_t key[8] = {};
    host.login("127.0.0.1", 9, 1, key);
    host.UDP_Logout();
    EXPECT_EQ(link.sessions.size(), 1u);
    EXPECT_TRUE(session.sendQueue.empty());
}

// Which server addresses a login takes: the login carries the key in clear, so it must never
// go to the broadcast address, and every address that differs from it is a server's. The module's
// socket is made to fail here, so that no datagram leaves for the addresses off this machine.
struct TargetCase {
    const char* name;
    const char* host;
    bool accepted;
    std::uint8_t address[4];
};

void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

class LoginTarget : public ::testing::TestWithParam<TargetCase> {
protected:
    LoginTarget() {
        kestrune::platform::injectFault(kestrune::platform::Fault::SocketCreate, 10050);
        host = std::make_unique<RecordingHost>();
        kestrune::platform::clearFaults();
    }

    ManualClock clock;
    MessageBoxCapture boxes; // the failed socket's message
    StreamCapture out{std::cout};
    StreamCapture err{std::cerr};
    std::unique_ptr<RecordingHost> host;
};

TEST_P(LoginTarget, RefusesTheBroadcastAddressOnly) {
    const TargetCase& c = GetParam();
    const std::uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    host->login(c.host, 7000, 5, key);
    ServerSession* session = currentServerSession();
    ASSERT_NE(session, nullptr);
    const bool refused = err.text().find("login not sent") != std::string::npos;
    EXPECT_EQ(!refused, c.accepted) << err.text();
    if (c.accepted) {
        EXPECT_EQ(0, std::memcmp(session->peerAddress.address, c.address, 4));
        EXPECT_EQ(session->sendQueue.size(), 1u);
        EXPECT_EQ(session->userId, 5u);
    } else {
        const kestrune::platform::SocketAddress untouched;
        EXPECT_EQ(0, std::memcmp(&session->peerAddress, &untouched, sizeof untouched));
        EXPECT_TRUE(session->sendQueue.empty());
        EXPECT_EQ(session->userId, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, LoginTarget,
    ::testing::Values(TargetCase{"broadcast", "255.255.255.255", false, {255, 255, 255, 255}},
                      TargetCase{"last_byte_differs", "255.255.255.254", true, {255, 255, 255, 254}},
                      TargetCase{"third_byte_differs", "255.255.254.255", true, {255, 255, 254, 255}},
                      TargetCase{"second_byte_differs", "255.254.255.255", true, {255, 254, 255, 255}},
                      TargetCase{"first_byte_differs", "254.255.255.255", true, {254, 255, 255, 255}},
                      TargetCase{"loopback", "127.0.0.1", true, {127, 0, 0, 1}}),
    [](const auto& param) { return std::string(param.param.name); });

// The link seeds the generator with the calendar time (its low 32 bits) when it is made, so that
// processes started at other times draw other session ids; the server session's first two draws
// are its id and its sequence base.
TEST(LinkSeed, IsTheCalendarTimeOfTheLinksConstruction) {
    const std::int64_t times[] = {1'700'000'000, 1'700'000'001, 0x1'2345'6789};
    for (const std::int64_t time : times) {
        SCOPED_TRACE(time);
        std::srand(static_cast<unsigned>(time));
        const int r1 = std::rand();
        const int r2 = std::rand();
        ManualClock clock(5'000'000u, time);
        RecordingHost host;
        ServerSession* session = currentServerSession();
        ASSERT_NE(session, nullptr);
        EXPECT_EQ(session->sessionId, (static_cast<std::uint32_t>(r1) & 0x7fffffffu) + 1);
        EXPECT_EQ(session->nextSeq, static_cast<std::uint16_t>(r2 & 0x3fff));
    }
}

} // namespace
