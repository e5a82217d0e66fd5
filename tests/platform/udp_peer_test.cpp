// The loopback peer that other suites build on: two peers exchange datagrams through the
// message loop, and the sender's address arrives with the bytes.
#include <gtest/gtest.h>

#include "support/udp_peer.h"

namespace platform = kestrune::platform;

TEST(UdpPeer, BindsLoopbackOnAPortOfItsOwn) {
    UdpPeer first;
    UdpPeer second;
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(second.ok());
    EXPECT_NE(first.port(), 0);
    EXPECT_NE(first.port(), second.port());
    const platform::SocketAddress address = first.address();
    EXPECT_EQ(address.family, platform::kFamilyIpv4);
    EXPECT_EQ(address.address[0], 127);
    EXPECT_EQ(address.address[3], 1);
    EXPECT_EQ(address.portNumber(), first.port());
}

TEST(UdpPeer, RecordsEachDatagramWithItsSender) {
    UdpPeer sender;
    UdpPeer receiver;
    ASSERT_TRUE(sender.ok() && receiver.ok());
    const std::vector<std::uint8_t> one{1, 2, 3};
    const std::vector<std::uint8_t> two{9};
    ASSERT_EQ(sender.send(receiver.address(), one), 3);
    ASSERT_EQ(sender.send(receiver.address(), two), 1);

    ASSERT_TRUE(pumpUntil([&] { return receiver.received().size() == 2; }));
    EXPECT_EQ(receiver.received()[0].bytes, one);
    EXPECT_EQ(receiver.received()[1].bytes, two);
    EXPECT_TRUE(receiver.received()[0].from.sameEndpoint(sender.address()));
    EXPECT_EQ(receiver.receiveFailures(), 0);
    EXPECT_TRUE(sender.received().empty());
}

TEST(UdpPeer, PumpGivesUpAfterItsRounds) {
    int rounds = 0;
    EXPECT_FALSE(pumpUntil([&] { return ++rounds > 1000; }, 3));
    EXPECT_EQ(rounds, 4); // checked before each round and once after the last
}
