// The link's receive and send steps on a real socket: one loopback peer plays the server, a
// second one a stranger. Each case ends with a good datagram from the server that the session
// must accept, so "nothing happened" is checked after the session has demonstrably read past the
// bad one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/session_socket.h"
#include "link/socket_registry.h"
#include "support/text_capture.h"
#include "support/manual_clock.h"
#include "support/recording_session.h"
#include "support/server_datagram.h"
#include "support/session_time_now.h"
#include "support/test_link.h"
#include "support/udp_peer.h"

using namespace kestrune; // the library's internals under test

namespace {

using Lines = std::vector<std::string>;

// The order of the members matters: the socket takes the link's address, the session takes both,
// and savedHandle must read socketHandle before the constructor's body overwrites it.
class UdpSessionSocket : public ::testing::Test {
protected:
    UdpSessionSocket() {
        startTestSockets();
        socket.attach(session);
        handle = createSocket(&socket);
        socketHandle = handle;
        // Datagrams are accepted from this address alone, which makes the stranger's ones foreign.
        // The id set below is the one that fromServer() copies into each datagram.
        session->peerAddress = server.address();
        session->sessionId = 0x5E551010;
    }

    ~UdpSessionSocket() override {
        // Releasing a socket leaves the value of socketHandle as it was, so the old value is put
        // back by hand; otherwise the next test would start with the number of a closed socket.
        releaseSocket(handle);
        socketHandle = savedHandle;
    }

    // Where the peers reach the session's socket.
    kestrune::platform::SocketAddress sessionAddress() const {
        return loopbackAddress(kestrune::platform::localPort(handle));
    }

    // Builds a datagram the session would accept. Tests that need a bad one spoil a single
    // property of it, so that a refusal has one possible cause.
    ServerDatagram fromServer(std::uint16_t seq, std::uint16_t ack = 0) const {
        ServerDatagram d;
        d.sessionId = session->sessionId;
        d.seq = seq;
        d.ack = ack;
        return d;
    }

    void send(UdpPeer& peer, const std::vector<std::uint8_t>& bytes) {
        // A failed ASSERT returns from this helper only, not from the test that called it; the
        // test goes on to its own checks.
        ASSERT_EQ(peer.send(sessionAddress(), bytes), static_cast<int>(bytes.size()));
    }

    // Sends a numbered packet from the server and pumps until the session has accepted it.
    bool acceptedMarker(std::uint16_t seq) {
        send(server, fromServer(seq).bytes());
        // The window moves on to the number after the accepted one: marker 40 makes it expect 41.
        // Numbers may be skipped, as 40 is accepted while 0 is still expected.
        return pumpUntil([&] { return session->window.expectedSeq() == seq + 1; });
    }

    ManualClock clock;
    TestLink link;
    SessionSocket socket{&link};
    RecordingSession* session = link.add(new RecordingSession(&link, /*forwardTo=*/&socket));
    UdpPeer server;
    UdpPeer stranger;
    std::int32_t savedHandle = socketHandle;
    std::int32_t handle = -1;
    TextCapture out{TextCapture::Channel::TransportLine};
};

TEST_F(UdpSessionSocket, SendsTheQueuedBytesToThePeerAddress) {
    ASSERT_TRUE(server.ok());
    ASSERT_GE(handle, 0);
    OutPacket* packet = session->createPacket(command::kData);
    packet->writeU16(0x0102);
    session->sendReliable(packet, timeNow());
    ASSERT_TRUE(pumpUntil([&] { return server.received().size() == 1; }));
    // The session records what it sends as well as forwarding it to the socket, so the bytes on
    // the wire can be compared with the record.
    EXPECT_EQ(server.received()[0].bytes, session->sent[0]);
    EXPECT_TRUE(server.received()[0].from.sameEndpoint(sessionAddress()));
}

TEST_F(UdpSessionSocket, ServerAcknowledgementRemovesThePacketFromTheQueue) {
    OutPacket* packet = session->createPacket(command::kData);
    // Copied now, because the packet may be deleted once it is acknowledged, and the expected line
    // below still needs its number.
    const std::uint16_t seq = packet->seq;
    session->sendReliable(packet, timeNow());
    send(server, fromServer(0, seq).bytes());
    ASSERT_TRUE(pumpUntil([&] { return session->sendQueue.empty(); }));
    EXPECT_EQ(out.lines(), Lines{"packet " + std::to_string(seq) + " is ACKed"});
}

TEST_F(UdpSessionSocket, DatagramsShorterThanAHeaderAreTooSmall) {
    // The short datagrams are cut from a good one, so only their length is wrong. Size 0 counts
    // too: UDP delivers an empty datagram, and it must be reported like the others.
    const std::vector<std::uint8_t> header = fromServer(900).bytes();
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{19}}) {
        SCOPED_TRACE(size);
        // Without this, the line left by the previous size would end the wait at once.
        out.clear();
        send(server, std::vector<std::uint8_t>(header.begin(),
                                               header.begin() + static_cast<long>(size)));
        ASSERT_TRUE(pumpUntil([&] { return !out.lines().empty(); }));
        EXPECT_EQ(out.lines(), Lines{"packet size is too small"});
    }
    // None of the short datagrams moved the window or was taken for a receive error.
    EXPECT_EQ(session->window.expectedSeq(), 0);
    EXPECT_TRUE(link.netErrors.empty());
    EXPECT_TRUE(acceptedMarker(40));
}

TEST_F(UdpSessionSocket, DatagramFromAnotherSenderIsDroppedSilently) {
    ASSERT_TRUE(stranger.ok());
    const OutPacket* queued = [&] {
        OutPacket* p = session->createPacket(command::kData);
        session->sendReliable(p, timeNow());
        return p;
    }();
    // Well formed, for this session, and acknowledging a queued packet: only the sender is wrong.
    send(stranger, fromServer(500, queued->seq).bytes());
    ASSERT_TRUE(acceptedMarker(40));
    EXPECT_TRUE(out.lines().empty());
    // The stranger's acknowledgement names this very packet, so an empty queue would mean that it
    // had been applied.
    EXPECT_EQ(session->sendQueue.size(), 1u);
}

TEST_F(UdpSessionSocket, ShortDatagramsFromAnotherSenderPrintNothing) {
    // Anyone could otherwise fill the host's standard output with one-byte datagrams.
    ASSERT_TRUE(stranger.ok());
    // The same sizes from the server are each reported as too small. Silence here shows that the
    // sender is checked before the length.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{19}})
        send(stranger, std::vector<std::uint8_t>(size, 0x01));
    ASSERT_TRUE(acceptedMarker(40));
    EXPECT_TRUE(out.lines().empty());
    EXPECT_TRUE(link.netErrors.empty());
}

TEST_F(UdpSessionSocket, DatagramLongerThanTheBufferIsAReceiveError) {
    std::vector<std::uint8_t> big = fromServer(500).bytes();
    // The datagram still begins with a good header numbered 500. Were its first part taken as a
    // packet, the window would expect 501, and marker 40 could not bring it to 41.
    big.resize(1500, 0x77);
    send(server, big);
    ASSERT_TRUE(pumpUntil([&] { return !link.netErrors.empty(); }));
    EXPECT_EQ(link.netErrors, std::vector<std::uint16_t>{0});
    EXPECT_TRUE(out.lines().empty());
    EXPECT_TRUE(acceptedMarker(40)) << "the session goes on receiving";
    // Still the one error: receiving the marker added none.
    EXPECT_EQ(link.netErrors.size(), 1u);
}

// The upper limit is inclusive: a datagram that just fills the buffer is accepted, and number 60
// moves the window to 61.
TEST_F(UdpSessionSocket, DatagramOfExactlyTheBufferSizeIsReceived) {
    std::vector<std::uint8_t> full = fromServer(60).bytes();
    full.resize(kMaxDatagram, 0x77);
    send(server, full);
    ASSERT_TRUE(pumpUntil([&] { return session->window.expectedSeq() == 61; }));
    EXPECT_TRUE(link.netErrors.empty());
}

TEST_F(UdpSessionSocket, WrongVersionAndForeignSessionAreRefused) {
    // Each datagram has one wrong field, and both numbers lie above the marker's, so accepting
    // either would leave the window past 41.
    ServerDatagram badVersion = fromServer(500);
    badVersion.version = 2;
    ServerDatagram foreign = fromServer(501);
    foreign.sessionId = session->sessionId + 1;
    send(server, badVersion.bytes());
    send(server, foreign.bytes());
    ASSERT_TRUE(acceptedMarker(40));
    // The exact list, in sending order, shows which check refused which datagram, and that the
    // good marker printed nothing.
    EXPECT_EQ(out.lines(),
              (Lines{"malformed packet.", "packet does not belong to this session."}));
}

} // namespace
