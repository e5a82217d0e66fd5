// The receiving half of the UDP session: the header check, and how it reports the verdicts of its
// receive window (receive_window_test.cpp tests the window itself), driven with datagrams as the
// server sends them.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/text_capture.h"
#include "support/manual_clock.h"
#include "support/recording_session.h"
#include "support/session_time_now.h"
#include "support/server_datagram.h"
#include "support/test_link.h"

using namespace kestrune; // the library's internals under test

namespace {

using Lines = std::vector<std::string>;
// Given both to the session and to the datagrams from numbered(), so the header check passes
// unless a test changes one of its fields.
constexpr std::uint32_t kSessionId = 0x00C0FFEE;

// GoogleTest builds a new fixture for each test, so every test starts with an unseeded window and
// an empty send queue, and sets up only what differs.
class UdpSessionReceive : public ::testing::Test {
protected:
    // The members are initialised before this body runs, so session already points at the object.
    // Setting the id by hand saves the tests a login.
    UdpSessionReceive() { session->sessionId = kSessionId; }

    // Returns the session's own verdict: true when the packet is taken, false when it is refused
    // as malformed, foreign or duplicated.
    bool receive(const ServerDatagram& d) {
        const std::vector<std::uint8_t> bytes = d.bytes();
        InPacket packet;
        packet.assign(bytes.data(), bytes.size());
        return session->onPacketReceived(packet, tickNow());
    }

    // An ack of 0 acknowledges nothing: no ACK line is printed for it. A seq of 0 makes the packet
    // unnumbered.
    static ServerDatagram numbered(std::uint16_t seq, std::uint16_t ack = 0) {
        ServerDatagram d;
        d.sessionId = kSessionId;
        d.seq = seq;
        d.ack = ack;
        return d;
    }

    // Leaves one packet in the send queue, waiting for its acknowledgement. The session picks the
    // number, so tests use the returned one rather than a constant.
    std::uint16_t queueOne() {
        OutPacket* packet = session->createPacket(command::kData);
        session->sendReliable(packet, timeNow());
        return packet->seq;
    }

    ManualClock clock;
    TestLink link;
    // Has to follow link, which members initialised in order of declaration guarantee: the session
    // is built with its address and handed to it.
    RecordingSession* session = link.add(new RecordingSession(&link));
    TextCapture out{TextCapture::Channel::TransportLine};
};

// ---- the window's verdict, as the session reports it ----------------------------------------

TEST_F(UdpSessionReceive, RefusedNumbersArePrintedAsDuplicates) {
    // Placing the window directly saves sending the 99 numbers below the base.
    session->window = ReceiveWindow::at(100, 0);
    EXPECT_TRUE(receive(numbered(131)));
    EXPECT_FALSE(receive(numbered(132)));
    EXPECT_FALSE(receive(numbered(99)));
    EXPECT_TRUE(receive(numbered(100)));
    EXPECT_FALSE(receive(numbered(131)));
    EXPECT_EQ(session->window.expectedSeq(), 101);
    // The three refusals have different causes, 132 above the window, 99 below it and 131 already
    // held, yet all print the same line.
    EXPECT_EQ(out.lines(), (Lines{"packet 132 is duplicated", "packet 99 is duplicated",
                                  "packet 131 is duplicated"}));
}

TEST_F(UdpSessionReceive, ACopyFromBeforeTheWrapIsADuplicateAndDoesNotSeed) {
    session->window = ReceiveWindow::at(65535, 0);
    EXPECT_TRUE(receive(numbered(65535)));
    EXPECT_FALSE(receive(numbered(65534)));
    // The base is still 0, so the server's next low number can seed the window.
    EXPECT_EQ(session->window.expectedSeq(), 0);
    EXPECT_EQ(out.lines(), Lines{"packet 65534 is duplicated"});
}

constexpr std::uint32_t bit(unsigned k) { return 1u << k; }

// ---- the header check ------------------------------------------------------------------------

TEST_F(UdpSessionReceive, WrongVersionIsMalformedAndItsAckIsNotTaken) {
    // The ack names a packet that really is queued, so a queue size of 1 at the end proves that
    // the ack was not taken.
    const std::uint16_t queued = queueOne();
    ServerDatagram d = numbered(50, queued);
    d.version = 2;
    EXPECT_FALSE(receive(d));
    d.version = 0;
    d.sessionId = kSessionId + 1; // the version is looked at first
    EXPECT_FALSE(receive(d));
    EXPECT_EQ(out.lines(), (Lines{"malformed packet.", "malformed packet."}));
    EXPECT_EQ(session->sendQueue.size(), 1u);
    // Had packet 50 reached the window, it would have seeded it and the base would be 51.
    EXPECT_EQ(session->window.expectedSeq(), 0);
}

TEST_F(UdpSessionReceive, ForeignSessionIsRefusedAndItsAckIsNotTaken) {
    const std::uint16_t queued = queueOne();
    ServerDatagram d = numbered(50, queued);
    // Flips only the top bit, so the check has to compare the whole id.
    d.sessionId = kSessionId ^ 0x80000000u;
    EXPECT_FALSE(receive(d));
    EXPECT_EQ(out.lines(), Lines{"packet does not belong to this session."});
    EXPECT_EQ(session->sendQueue.size(), 1u);
    EXPECT_EQ(session->window.expectedSeq(), 0);
}

TEST_F(UdpSessionReceive, UnnumberedPacketBypassesTheWindowButItsAckCounts) {
    const std::uint16_t queued = queueOne();
    session->window = ReceiveWindow::at(10, bit(2));
    EXPECT_TRUE(receive(numbered(0, queued)));
    // Without a number there is nothing to find a duplicate by, so a second one is taken as well.
    // Its ack of 0 adds no line.
    EXPECT_TRUE(receive(numbered(0))) << "any number of them";
    EXPECT_EQ(session->window.expectedSeq(), 10);
    EXPECT_EQ(session->window.windowBits(), bit(2));
    EXPECT_TRUE(session->sendQueue.empty());
    EXPECT_EQ(out.lines(), Lines{"packet " + std::to_string(queued) + " is ACKed"});
}

TEST_F(UdpSessionReceive, UnnumberedPacketDoesNotSeedTheWindow) {
    EXPECT_TRUE(receive(numbered(0)));
    EXPECT_EQ(session->window.expectedSeq(), 0);
    EXPECT_TRUE(receive(numbered(300)));
    EXPECT_EQ(session->window.expectedSeq(), 301);
}

TEST_F(UdpSessionReceive, DuplicateCarryingAnAckStillRemovesTheAckedPacket) {
    const std::uint16_t queued = queueOne();
    EXPECT_TRUE(receive(numbered(20)));
    EXPECT_FALSE(receive(numbered(20, queued)));
    EXPECT_TRUE(session->sendQueue.empty());
    // The order of the lines shows that the ack is handled before the window refuses the number.
    // If a duplicate were dropped first, an ack carried only by it would be lost.
    EXPECT_EQ(out.lines(), (Lines{"packet " + std::to_string(queued) + " is ACKed",
                                  "packet 20 is duplicated"}));
}

TEST_F(UdpSessionReceive, AckOfAnUnknownPacketIsIgnoredAndThePacketAccepted) {
    const std::uint16_t queued = queueOne();
    // One past the only queued number, so no packet in the queue matches it.
    const std::uint16_t other = static_cast<std::uint16_t>(queued + 1);
    EXPECT_TRUE(receive(numbered(20, other)));
    EXPECT_EQ(session->sendQueue.size(), 1u);
    EXPECT_EQ(out.lines(), Lines{"ACK packet " + std::to_string(other) + " is ignored"});
}

TEST_F(UdpSessionReceive, CommandIsLeftToTheSessionAbove) {
    ServerDatagram d = numbered(20);
    // The command plays no part in the header check: the packet is taken and nothing is printed.
    d.command = 0xFFFF;
    EXPECT_TRUE(receive(d));
    EXPECT_TRUE(out.lines().empty());
}

TEST_F(UdpSessionReceive, ShortPacketGivenDirectlyReadsNoStaleBytes) {
    // The receive step never passes fewer than 20 bytes; handed such a packet anyway, the check
    // sees zeros where nothing arrived, not what an earlier datagram left in the buffer.
    const std::vector<std::uint8_t> full = numbered(20).bytes();
    InPacket packet;
    packet.assign(full.data(), full.size());
    // Shortened after assign, so the other bytes of the full datagram have already been handed
    // over. Only the first version byte, 0x00, still counts; with zero for the second the version
    // reads 0 instead of 1, and the packet is malformed.
    packet.length = 1;
    EXPECT_FALSE(session->onPacketReceived(packet, tickNow()));
    EXPECT_EQ(out.lines(), Lines{"malformed packet."});
}

} // namespace
