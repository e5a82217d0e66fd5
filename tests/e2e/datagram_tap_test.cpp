// The host's datagram tap sees every datagram as it crosses the socket: what the library sent
// once the system took it, and what arrived before any check, strangers' datagrams included.
#include "kestrune/datagram_tap.h"

#include "loopback_fixture.h"

namespace e2e {
namespace {

struct Tapped {
    bool received;
    std::vector<std::uint8_t> bytes;
    std::uint16_t peerPort;
    std::uint16_t localPort;
};

void record(void* user, const kestrune_datagram* d) {
    static_cast<std::vector<Tapped>*>(user)->push_back(
        {d->received != 0, std::vector<std::uint8_t>(d->bytes, d->bytes + d->length), d->peer_port,
         d->local_port});
}

class DatagramTap : public LoopbackTest {
protected:
    void SetUp() override {
        LoopbackTest::SetUp();
        kestrune_set_datagram_tap(record, &tapped);
    }
    void TearDown() override {
        kestrune_set_datagram_tap(nullptr, nullptr);
        LoopbackTest::TearDown();
    }
    std::vector<Tapped> tapped;
};

TEST_F(DatagramTap, SeesWhatWasSentAndWhatArrivedInOrder) {
    const std::uint16_t loginSeq = loggedIn(500);
    send({1, 2, 3});
    ASSERT_TRUE(server.waitForDatagrams(3));
    UdpPeer stranger;
    ASSERT_TRUE(stranger.ok());
    stranger.send(server.received().back().from, std::vector<std::uint8_t>{9, 9}); // too short, foreign
    server.settle();

    ASSERT_EQ(tapped.size(), 5u);
    const std::uint16_t local = server.received().back().from.portNumber();
    // The login, the server's reply, the acknowledgement, the data, and the stranger's bytes.
    EXPECT_FALSE(tapped[0].received);
    EXPECT_EQ(tapped[0].bytes, server.received()[0].bytes);
    EXPECT_EQ(TestServer::headerOf(server.received()[0]).seq, loginSeq);
    EXPECT_TRUE(tapped[1].received);
    EXPECT_EQ(tapped[1].bytes.size(), kestrune::kHeaderSize + 1);
    EXPECT_FALSE(tapped[2].received);
    EXPECT_EQ(tapped[2].bytes, server.received()[1].bytes);
    EXPECT_FALSE(tapped[3].received);
    EXPECT_EQ(tapped[3].bytes, server.received()[2].bytes);
    EXPECT_TRUE(tapped[4].received);
    EXPECT_EQ(tapped[4].bytes, std::vector<std::uint8_t>({9, 9}));
    EXPECT_EQ(tapped[4].peerPort, stranger.port());
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(tapped[i].peerPort, server.port()) << i;
    for (const Tapped& t : tapped) EXPECT_EQ(t.localPort, local);

    kestrune_set_datagram_tap(nullptr, nullptr);
    send({4});
    ASSERT_TRUE(server.waitForDatagrams(4));
    EXPECT_EQ(tapped.size(), 5u) << "a cleared tap sees nothing";
}

} // namespace
} // namespace e2e
