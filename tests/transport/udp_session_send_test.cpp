// The sending half of the UDP session: numbering, acknowledgements, the send queue and the
// retransmission sweep on a hand-moved clock.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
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

class UdpSessionSend : public ::testing::Test {
protected:
    // A numbered data packet with a small body, sent and queued.
    OutPacket* sendData(std::uint16_t marker) {
        OutPacket* packet = session->createPacket(command::kData);
        packet->writeU16(marker);
        session->sendReliable(packet, timeNow());
        return packet;
    }

    // Lists the numbers from the front of the queue, where the sweep starts, to the back.
    std::vector<std::uint16_t> queuedSeqs() const {
        std::vector<std::uint16_t> seqs;
        session->sendQueue.forEach([&seqs](const OutPacket& p) { seqs.push_back(p.seq); });
        return seqs;
    }

    ManualClock clock;
    TestLink link;
    // Must stay below link, which its initialiser uses.
    RecordingSession* session = link.add(new RecordingSession(&link));
    TextCapture out{TextCapture::Channel::TransportLine};
};

TEST(UdpSessionConstruction, StartsWithAFreshIdAnEmptyWindowAndNoPeer) {
    TestLink link;
    RecordingSession* session = link.add(new RecordingSession(&link));
    EXPECT_EQ(session->name, "server");
    EXPECT_EQ(session->userId, 0u);
    EXPECT_EQ(session->link, &link);
    EXPECT_EQ(session->window.expectedSeq(), 0);
    EXPECT_EQ(session->window.windowBits(), 0u);
    EXPECT_TRUE(session->sendQueue.empty());
    // The reference for having no peer: a default-made address, compared as raw bytes.
    const kestrune::platform::SocketAddress zero;
    EXPECT_EQ(std::memcmp(&session->peerAddress, &zero, sizeof zero), 0);
}

TEST(UdpSessionConstruction, SessionIdIsNeverZeroAndTheFirstNumberIsAtMost16384) {
    // Whatever the generator gives, the masks keep both in range; walk a few draws.
    for (int draw = 0; draw < 50; ++draw) {
        TestLink link;
        RecordingSession* session = link.add(new RecordingSession(&link));
        EXPECT_NE(session->sessionId, 0u);
        // nextSeq holds the last number used, not the next one: createPacket adds 1 and then takes
        // it. A first number of 1 to 16384 therefore means a starting value of 0 to 16383, and
        // leaves at least 49151 more numbers before the wrap.
        const std::uint16_t first = static_cast<std::uint16_t>(session->nextSeq + 1);
        EXPECT_GE(first, 1);
        EXPECT_LE(first, 16384);
    }
}

TEST_F(UdpSessionSend, CreatePacketTakesTheNextNumberAndWritesTheHeader) {
    session->sessionId = 0xCAFEF00D;
    session->userId = 321;
    // With 41 stored, the packet gets 42 and the counter stays at 42.
    session->nextSeq = 41;
    OutPacket* packet = session->createPacket(command::kKeepAlive);
    EXPECT_EQ(session->nextSeq, 42);
    EXPECT_EQ(packet->seq, 42);
    EXPECT_EQ(packet->command, command::kKeepAlive);
    EXPECT_EQ(packet->size(), kHeaderSize);
    EXPECT_EQ(packet->bodyStart, kHeaderSize);
    const PacketHeader h = PacketHeader::parse(packet->data());
    EXPECT_EQ(h.version, 1);
    EXPECT_EQ(h.sessionId, 0xCAFEF00Du);
    EXPECT_EQ(h.seq, 42);
    EXPECT_EQ(h.ack, 0);
    EXPECT_EQ(h.command, command::kKeepAlive);
    EXPECT_EQ(h.userId, 321u);
    // A packet that was created but not sent is in no queue, so the test has to delete it.
    delete packet;
}

TEST_F(UdpSessionSend, NumbersWrapFrom65535ToZeroWithoutSkipping) {
    // The counter is 16 bits wide and simply rolls over, so 0 is handed out like any other number.
    // What that means for such a packet is shown further down, where one can only time out.
    session->nextSeq = 65534;
    std::vector<std::uint16_t> seqs;
    for (int i = 0; i < 3; ++i) {
        OutPacket* packet = session->createPacket(command::kData);
        // Read from the written header, not from packet->seq, because the header is what the
        // server sees.
        seqs.push_back(PacketHeader::parse(packet->data()).seq);
        delete packet;
    }
    EXPECT_EQ(seqs, (std::vector<std::uint16_t>{65535, 0, 1}));
}

TEST_F(UdpSessionSend, SendReliableSendsOnceAndQueuesWithExpiryTenSecondsAhead) {
    OutPacket* packet = sendData(0xBEEF);
    ASSERT_EQ(session->sent.size(), 1u);
    // 22 is the 20-byte header plus the two-byte marker. The packet can still be read after
    // sending because it stays in the queue.
    EXPECT_EQ(session->sent[0], std::vector<std::uint8_t>(packet->data(), packet->data() + 22));
    EXPECT_EQ(packet->retryCount, 0);
    // The first transmission is not a retry, so the count starts at 0. The expiry is an absolute
    // time in calendar seconds, not a remaining delay.
    EXPECT_EQ(packet->expiry, clock.calendarSeconds() + 10);
    EXPECT_EQ(queuedSeqs(), std::vector<std::uint16_t>{packet->seq});
    EXPECT_TRUE(out.lines().empty());
}

TEST_F(UdpSessionSend, AckIsAHeaderOnlyCommandOnePacketThatTakesNoNumber) {
    session->sessionId = 0x01020304;
    session->userId = 99;
    session->nextSeq = 500;
    // The number being acknowledged travels in the header's seq field, while ack stays 0. The
    // packet is not queued either, so a lost acknowledgement is not retransmitted from here.
    session->sendAck(4711);
    EXPECT_EQ(session->nextSeq, 500);
    EXPECT_TRUE(session->sendQueue.empty());
    ASSERT_EQ(session->sent.size(), 1u);
    ASSERT_EQ(session->sent[0].size(), kHeaderSize);
    const PacketHeader h = RecordingSession::headerOf(session->sent[0]);
    EXPECT_EQ(h.version, 1);
    EXPECT_EQ(h.sessionId, 0x01020304u);
    EXPECT_EQ(h.seq, 4711);
    EXPECT_EQ(h.ack, 0);
    EXPECT_EQ(h.command, command::kAck);
    EXPECT_EQ(h.userId, 99u);

    // Creating a real packet afterwards proves the counter was not borrowed and put back wrongly:
    // 500 leads to 501.
    OutPacket* next = session->createPacket(command::kData);
    EXPECT_EQ(next->seq, 501) << "the acknowledgement did not use up a number";
    delete next;
}

TEST_F(UdpSessionSend, RetransmitsAtTenAndTwentySecondsThenGivesUp) {
    const OutPacket* packet = sendData(1);
    const std::uint16_t seq = packet->seq;
    const std::string n = std::to_string(seq);

    clock.advanceSeconds(9);
    session->checkSendQueue(timeNow());
    EXPECT_EQ(session->sent.size(), 1u) << "nothing is due before ten seconds";
    EXPECT_TRUE(out.lines().empty());

    clock.advanceSeconds(1);
    session->checkSendQueue(timeNow());
    ASSERT_EQ(session->sent.size(), 2u);
    EXPECT_EQ(session->sent[1], session->sent[0]) << "resent byte for byte";
    EXPECT_EQ(out.lines(), Lines{"retransmit packet " + n});
    EXPECT_EQ(packet->retryCount, 1);
    EXPECT_EQ(packet->expiry, clock.calendarSeconds() + 10);

    session->checkSendQueue(timeNow());
    EXPECT_EQ(session->sent.size(), 2u) << "a second sweep in the same second sends nothing";

    clock.advanceSeconds(10);
    session->checkSendQueue(timeNow());
    ASSERT_EQ(session->sent.size(), 3u);
    EXPECT_EQ(session->sent[2], session->sent[0]);
    EXPECT_EQ(out.lines(), (Lines{"retransmit packet " + n, "retransmit packet " + n}));

    clock.advanceSeconds(9);
    session->checkSendQueue(timeNow());
    EXPECT_EQ(session->sent.size(), 3u);
    EXPECT_TRUE(link.netErrors.empty());

    out.clear();
    clock.advanceSeconds(1);
    session->checkSendQueue(timeNow());
    EXPECT_EQ(session->sent.size(), 3u) << "given up, not sent a fourth time";
    EXPECT_EQ(out.lines(), Lines{"packet " + n + " time out"});
    EXPECT_EQ(session->timedOut, std::vector<std::uint16_t>{seq});
    EXPECT_EQ(link.netErrors, std::vector<std::uint16_t>{seq});
    EXPECT_TRUE(session->sendQueue.empty());

    clock.advanceSeconds(100);
    session->checkSendQueue(timeNow());
    EXPECT_EQ(session->sent.size(), 3u);
}

TEST_F(UdpSessionSend, PacketsDueTogetherAreResentInQueueOrderAndStayInIt) {
    const OutPacket* a = sendData(0xA);
    clock.advanceSeconds(1);
    const OutPacket* b = sendData(0xB);
    clock.advanceSeconds(10);
    session->sent.clear();

    session->checkSendQueue(timeNow());
    const std::int64_t now = clock.calendarSeconds();
    ASSERT_EQ(session->sent.size(), 2u);
    EXPECT_EQ(RecordingSession::headerOf(session->sent[0]).seq, a->seq);
    EXPECT_EQ(RecordingSession::headerOf(session->sent[1]).seq, b->seq);
    EXPECT_EQ(out.lines(), (Lines{"retransmit packet " + std::to_string(a->seq),
                                  "retransmit packet " + std::to_string(b->seq)}));
    EXPECT_EQ(queuedSeqs(), (std::vector<std::uint16_t>{a->seq, b->seq}));
    EXPECT_EQ(a->expiry, now + 10);
    EXPECT_EQ(b->expiry, now + 10);
}

TEST_F(UdpSessionSend, SweepStopsAtTheFirstPacketThatIsNotDue) {
    const OutPacket* a = sendData(0xA);
    clock.advanceSeconds(5);
    const OutPacket* b = sendData(0xB);
    clock.advanceSeconds(5);
    session->sent.clear();

    session->checkSendQueue(timeNow());
    ASSERT_EQ(session->sent.size(), 1u);
    EXPECT_EQ(RecordingSession::headerOf(session->sent[0]).seq, a->seq);
    EXPECT_EQ(queuedSeqs(), (std::vector<std::uint16_t>{b->seq, a->seq}));
}

TEST_F(UdpSessionSend, PacketNumberedZeroCannotBeAcknowledgedAndTimesOut) {
    session->nextSeq = 65535;
    const OutPacket* packet = sendData(0);
    ASSERT_EQ(packet->seq, 0);
    EXPECT_EQ(RecordingSession::headerOf(session->sent[0]).seq, 0);

    // An ack field of 0 means "nothing acknowledged", so the server has no way to name it.
    ServerDatagram reply;
    reply.sessionId = session->sessionId;
    reply.seq = 0;
    reply.ack = 0;
    const std::vector<std::uint8_t> bytes = reply.bytes();
    InPacket in;
    in.assign(bytes.data(), bytes.size());
    EXPECT_TRUE(session->onPacketReceived(in, tickNow()));
    EXPECT_EQ(session->sendQueue.size(), 1u);

    for (int sweep = 0; sweep < 3; ++sweep) {
        clock.advanceSeconds(10);
        session->checkSendQueue(timeNow());
    }
    EXPECT_EQ(session->sent.size(), 3u);
    EXPECT_EQ(out.lines(), (Lines{"retransmit packet 0", "retransmit packet 0", "packet 0 time out"}));
    EXPECT_EQ(link.netErrors, std::vector<std::uint16_t>{0});
    EXPECT_TRUE(session->sendQueue.empty());
}

TEST_F(UdpSessionSend, RemoveAckedDeletesTheNamedPacketAndIgnoresUnknownNumbers) {
    const std::uint16_t a = sendData(1)->seq;
    const std::uint16_t b = sendData(2)->seq;
    const std::uint16_t c = sendData(3)->seq;

    session->removeAcked(b, tickNow());
    EXPECT_EQ(queuedSeqs(), (std::vector<std::uint16_t>{a, c}));
    session->removeAcked(b, tickNow());
    EXPECT_EQ(queuedSeqs(), (std::vector<std::uint16_t>{a, c}));
    session->removeAcked(static_cast<std::uint16_t>(c + 100), tickNow());
    EXPECT_EQ(out.lines(), (Lines{"packet " + std::to_string(b) + " is ACKed",
                                  "ACK packet " + std::to_string(b) + " is ignored",
                                  "ACK packet " + std::to_string(c + 100) + " is ignored"}));
    EXPECT_TRUE(session->timedOut.empty());
}

// An acknowledgement may name any queued packet: the server's answers arrive in any order.
struct AckPosition {
    const char* name;
    std::size_t index; // of the packet acknowledged, in a queue of four
};

void PrintTo(const AckPosition& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from the test base class, so only the parameter interface is added;
// TestWithParam would bring in that base a second time.
class AckAnywhere : public UdpSessionSend, public ::testing::WithParamInterface<AckPosition> {};

TEST_P(AckAnywhere, RemovesThatPacketOnly) {
    std::vector<std::uint16_t> seqs;
    for (std::uint16_t marker = 1; marker <= 4; ++marker) seqs.push_back(sendData(marker)->seq);
    const std::uint16_t acked = seqs[GetParam().index];
    session->removeAcked(acked, tickNow());
    std::vector<std::uint16_t> left = seqs;
    left.erase(left.begin() + static_cast<std::ptrdiff_t>(GetParam().index));
    EXPECT_EQ(queuedSeqs(), left);
    EXPECT_EQ(out.lines(), Lines{"packet " + std::to_string(acked) + " is ACKed"});

    // The others are still resent when due, and the acknowledged one is not.
    clock.advanceSeconds(10);
    session->sent.clear();
    session->checkSendQueue(timeNow());
    ASSERT_EQ(session->sent.size(), left.size());
    for (std::size_t i = 0; i < left.size(); ++i)
        EXPECT_EQ(RecordingSession::headerOf(session->sent[i]).seq, left[i]);
}

INSTANTIATE_TEST_SUITE_P(Positions, AckAnywhere,
                         ::testing::Values(AckPosition{"head", 0}, AckPosition{"second", 1},
                                           AckPosition{"third", 2}, AckPosition{"tail", 3}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(UdpSessionSend, AcknowledgedPacketIsNeverResent) {
    const std::uint16_t a = sendData(1)->seq;
    const std::uint16_t b = sendData(2)->seq;
    session->removeAcked(a, tickNow());
    clock.advanceSeconds(10);
    session->sent.clear();
    session->checkSendQueue(timeNow());
    ASSERT_EQ(session->sent.size(), 1u);
    EXPECT_EQ(RecordingSession::headerOf(session->sent[0]).seq, b);
}

TEST_F(UdpSessionSend, ClearSendQueueDropsEverythingQuietly) {
    sendData(1);
    sendData(2);
    session->clearSendQueue();
    EXPECT_TRUE(session->sendQueue.empty());
    clock.advanceSeconds(60);
    session->sent.clear();
    session->checkSendQueue(timeNow());
    EXPECT_TRUE(session->sent.empty());
    EXPECT_TRUE(out.lines().empty());
    EXPECT_TRUE(session->timedOut.empty());
    EXPECT_TRUE(link.netErrors.empty());
}

TEST(UdpSessionWithoutLink, GivesUpAPacketWithoutAnywhereToReportIt) {
    ManualClock clock;
    TextCapture out(TextCapture::Channel::TransportLine);
    RecordingSession session(nullptr);
    OutPacket* packet = session.createPacket(command::kData);
    session.sendReliable(packet, timeNow());
    for (int sweep = 0; sweep < 3; ++sweep) {
        clock.advanceSeconds(10);
        session.checkSendQueue(timeNow());
    }
    EXPECT_EQ(session.timedOut.size(), 1u);
    EXPECT_TRUE(session.sendQueue.empty());
}

} // namespace
