// The module's statistics against a scripted server: every loss, resend, refusal and sample is
// known, so every counter is checked exactly.
#include <cstring>

#include "loopback_fixture.h"
#include "kestrune/observe.h"
#include "support/server_datagram.h"

using namespace kestrune; // the library's internals under test

namespace e2e {
namespace {

// Plays a scripted server against the client and compares the figures read afterwards with sums
// worked out by hand. The helpers build a valid server datagram, deliver it and wait, or move the
// clock and sweep, so each step is finished before the next one begins. Session counters start
// again at a login while process totals run on, which is why the long test compares the totals as
// a difference. The later tests cover that reset, the size rule of the C interface, and which
// modules have a link to read.
class Statistics : public LoopbackTest {
protected:
    kestrune_statistics read() {
        kestrune_statistics s{};
        // The caller states how large its struct is before the call, and the call writes back how
        // much it filled.
        s.size = sizeof s;
        EXPECT_EQ(kestrune_cxx_get_statistics(host.get(), &s), 0);
        EXPECT_EQ(s.size, sizeof s);
        return s;
    }

    // Sends a datagram to the client as the server, and waits until the client has had it.
    void deliverBytes(const std::vector<std::uint8_t>& bytes) {
        server.sendRaw(bytes);
        server.settle();
    }

    ServerDatagram fromServer(std::uint16_t seq, std::uint16_t ack, std::uint16_t command,
                              std::vector<std::uint8_t> body = {}) {
        // Starts from a header that passes the checks, so that a test can spoil one field and know
        // which check refuses the packet.
        ServerDatagram d;
        d.sessionId = server.sessionId();
        d.seq = seq;
        d.ack = ack;
        d.command = command;
        d.body = std::move(body);
        return d;
    }

    void sweepAfter(std::int64_t seconds) {
        // The clock must move first, since the sweep judges each packet's age when it is called.
        clock.advanceSeconds(seconds);
        host->UDP_CheckSendQueue();
        server.settle();
    }
};

// The counters of the script, all others 0.
void expectCounters(const kestrune_counters& c, const kestrune_counters& expected) {
    // Compared one by one, so that a failure names the counter that is wrong.
    EXPECT_EQ(c.datagrams_sent, expected.datagrams_sent);
    EXPECT_EQ(c.bytes_sent, expected.bytes_sent);
    EXPECT_EQ(c.datagrams_received, expected.datagrams_received);
    EXPECT_EQ(c.bytes_received, expected.bytes_received);
    EXPECT_EQ(c.packets_sent, expected.packets_sent);
    EXPECT_EQ(c.packets_resent, expected.packets_resent);
    EXPECT_EQ(c.packets_acked, expected.packets_acked);
    EXPECT_EQ(c.packets_given_up, expected.packets_given_up);
    EXPECT_EQ(c.acks_sent, expected.acks_sent);
    EXPECT_EQ(c.packets_delivered, expected.packets_delivered);
    EXPECT_EQ(c.duplicates_refused, expected.duplicates_refused);
    EXPECT_EQ(c.refused_too_short, expected.refused_too_short);
    EXPECT_EQ(c.refused_too_long, expected.refused_too_long);
    EXPECT_EQ(c.refused_foreign_sender, expected.refused_foreign_sender);
    EXPECT_EQ(c.refused_version, expected.refused_version);
    EXPECT_EQ(c.refused_session, expected.refused_session);
    EXPECT_EQ(c.refused_window, expected.refused_window);
    EXPECT_EQ(c.unknown_commands, expected.unknown_commands);
    EXPECT_EQ(c.receive_errors, expected.receive_errors);
}

kestrune_counters minus(const kestrune_counters& a, const kestrune_counters& b) {
    kestrune_counters out;
    // Treats the struct as a row of 64-bit numbers. This holds only while every field is a
    // std::uint64_t; a narrower one would be subtracted together with its neighbour.
    const auto* pa = reinterpret_cast<const std::uint64_t*>(&a);
    const auto* pb = reinterpret_cast<const std::uint64_t*>(&b);
    auto* po = reinterpret_cast<std::uint64_t*>(&out);
    for (std::size_t i = 0; i < sizeof out / sizeof(std::uint64_t); ++i) po[i] = pa[i] - pb[i];
    return out;
}

TEST_F(Statistics, EveryCounterOfAScriptedSessionWithLossesIsExact) {
    // Earlier tests in the same process have already added to these totals.
    const kestrune_counters processBefore = read().process;
    EXPECT_EQ(read().session.datagrams_sent, 0u);

    const std::uint16_t loginSeq = loginSeen(); // 40 bytes
    // This becomes the first round-trip sample, 30 ms.
    clock.advanceMs(30);
    deliverBytes(fromServer(100, loginSeq, command::kLoginReply, {1}).bytes()); // 21; ack 20
    ASSERT_EQ(server.withCommand(command::kAck).size(), 1u);

    // Three data packets of 36 bytes each; A is acknowledged 50 ms later, B and C are lost.
    send(pattern(8));
    ASSERT_TRUE(server.waitForDatagrams(3));
    const std::uint16_t a = lastHeader().seq;
    send(pattern(8));
    send(pattern(8));
    // Data packets are numbered one after another, so B is a + 1 and C is a + 2.
    const std::uint16_t c = static_cast<std::uint16_t>(a + 2);
    ASSERT_TRUE(server.waitForDatagrams(5));
    // A, B and C. The login has been acknowledged, and the client's own acknowledgement is not
    // queued.
    EXPECT_EQ(read().send_queue_length, 3u);
    clock.advanceMs(50);
    deliverBytes(fromServer(0, a, command::kKeepAliveReply, {0, 0, 0, 0}).bytes()); // 24

    sweepAfter(10); // B and C resent
    // C acknowledged after its resend: counted, not sampled. The data packet is acknowledged.
    const auto data = fromServer(101, c, command::kServerData, dataBody(1, 2, pattern(3))); // 29
    // C was sent twice, so its acknowledgement could answer either sending and gives no usable
    // round-trip time.
    deliverBytes(data.bytes());
    deliverBytes(data.bytes()); // a copy: refused, and acknowledged once more
    // After 101 the window's base is 102 and it spans 32 numbers, up to 133, so 141 lies beyond
    // it.
    deliverBytes(fromServer(141, 0, command::kServerData, dataBody(1, 2, {})).bytes()); // 26
    // 102 is the next number expected, so the window would take this packet and the session id is
    // what refuses it. The same holds for the version below.
    ServerDatagram foreign = fromServer(102, 0, command::kKeepAliveReply, {0, 0, 0, 0}); // 24
    foreign.sessionId += 1;
    deliverBytes(foreign.bytes());
    ServerDatagram version = fromServer(102, 0, command::kKeepAliveReply); // 20
    version.version = 2;
    deliverBytes(version.bytes());
    // Shorter than the 20-byte header.
    deliverBytes(std::vector<std::uint8_t>(10, 0));  // 10
    deliverBytes(std::vector<std::uint8_t>(1500, 0)); // too long: never received whole
    UdpPeer stranger;
    // Goes to the client's address, taken from its last datagram, with the right session id; the
    // sending socket is what differs.
    stranger.send(server.received().back().from, fromServer(103, 0, command::kKeepAliveReply).bytes());
    server.settle();
    // 102 is still free, since the refused packets that carried it did not mark it as received.
    deliverBytes(fromServer(102, 0, 7).bytes()); // 20, an unknown command

    sweepAfter(10); // B resent again
    sweepAfter(10); // B given up
    // The two sweeps since the last accepted packet moved the calendar clock, not the tick
    // counter, so the silence is 1234 ms and not over 20 seconds.
    clock.advanceMs(1234);

    const kestrune_statistics s = read();
    kestrune_counters expected{};
    // The login and three data packets. Resends and acknowledgements have their own counters and
    // join these only in datagrams_sent.
    expected.packets_sent = 4;
    // B and C in the first sweep, then B again in the second.
    expected.packets_resent = 3;
    // The login, A and C.
    expected.packets_acked = 3;
    expected.packets_given_up = 1;
    // For the login reply, for data 101 and for its copy.
    expected.acks_sent = 3;
    expected.datagrams_sent = 4 + 3 + 3;
    expected.bytes_sent = 40 + 3 * 36 + 3 * 36 + 3 * 20;
    expected.packets_delivered = 3;
    expected.duplicates_refused = 1;
    expected.refused_window = 1;
    expected.refused_session = 1;
    expected.refused_version = 1;
    expected.refused_too_short = 1;
    expected.refused_too_long = 1;
    expected.refused_foreign_sender = 1;
    expected.unknown_commands = 1;
    // Eleven were sent to the client; the 1500-byte one appears only in refused_too_long, in
    // neither this count nor the bytes.
    expected.datagrams_received = 10;
    expected.bytes_received = 21 + 24 + 29 + 29 + 26 + 24 + 20 + 10 + 20 + 20;
    {
        SCOPED_TRACE("since the login");
        expectCounters(s.session, expected);
    }
    {
        SCOPED_TRACE("the process");
        expectCounters(minus(s.process, processBefore), expected);
    }
    EXPECT_EQ(s.send_queue_length, 0u);
    // Samples 30 and 50 ms: smoothed 30 + (50 - 30) / 8 = 32.5, variation 3/4 * 15 + 1/4 * 20.
    EXPECT_EQ(s.rtt_samples, 2u);
    EXPECT_EQ(s.rtt_last_ms, 50u);
    EXPECT_EQ(s.rtt_min_ms, 30u);
    // 32.5 is reported as 33 and the variation of 11.25 + 5 = 16.25 as 16, so both are rounded to
    // the nearest millisecond.
    EXPECT_EQ(s.rtt_smoothed_ms, 33u);
    EXPECT_EQ(s.rtt_variation_ms, 16u);
    // The last accepted packet was the unknown command (it passed every check).
    EXPECT_EQ(s.ms_since_heard, 1234u);
}

TEST_F(Statistics, ALoginStartsTheCountersAgainButNotTheProcessTotals) {
    loggedIn();
    send(pattern(8));
    ASSERT_TRUE(server.waitForDatagrams(3));
    const kestrune_statistics before = read();
    EXPECT_EQ(before.session.packets_sent, 2u);
    // The login's sample; the data packet is still unacknowledged.
    EXPECT_EQ(before.rtt_samples, 1u);

    loginSeen();
    const kestrune_statistics after = read();
    EXPECT_EQ(after.session.packets_sent, 1u);
    EXPECT_EQ(after.session.datagrams_sent, 1u);
    EXPECT_EQ(after.session.packets_acked, 0u);
    EXPECT_EQ(after.rtt_samples, 0u);
    EXPECT_EQ(after.rtt_smoothed_ms, 0u);
    // Only the new login is queued, as the old session's data packet was dropped.
    EXPECT_EQ(after.send_queue_length, 1u);
    EXPECT_EQ(after.process.packets_sent, before.process.packets_sent + 1);
    EXPECT_EQ(after.process.datagrams_sent, before.process.datagrams_sent + 1);
}

TEST_F(Statistics, APacketWithNowhereToGoIsQueuedButNotCountedAsSent) {
    // A login refused for its address leaves the session without a server address: what it
    // queues afterwards is a packet sent, never a datagram.
    login("255.255.255.255");
    host->UDP_SendKeepActive();
    const kestrune_statistics s = read();
    EXPECT_EQ(s.session.packets_sent, 1u);
    EXPECT_EQ(s.session.datagrams_sent, 0u);
    EXPECT_EQ(s.session.bytes_sent, 0u);
    EXPECT_EQ(s.send_queue_length, 1u);
}

TEST_F(Statistics, TheStructsSizeDecidesHowMuchIsFilled) {
    loginSeen();
    // An older caller's struct: only what it knows is written.
    unsigned char small[16];
    std::memset(small, 0xee, sizeof small);
    // Four bytes less than the buffer, so the last four keep 0xee unless the call writes too far.
    const std::uint32_t smallSize = 12;
    std::memcpy(small, &smallSize, sizeof smallSize);
    ASSERT_EQ(kestrune_cxx_get_statistics(host.get(), reinterpret_cast<kestrune_statistics*>(small)), 0);
    std::uint32_t filled = 0;
    std::memcpy(&filled, small, sizeof filled);
    EXPECT_EQ(filled, 12u);
    EXPECT_EQ(small[12], 0xee);

    // A newer caller's: the tail this library does not know is zeroed.
    struct Newer {
        kestrune_statistics known;
        std::uint64_t later;
    } newer;
    // The fill makes the difference visible between a tail that was zeroed and one that was left
    // alone.
    std::memset(&newer, 0xee, sizeof newer);
    newer.known.size = sizeof newer;
    ASSERT_EQ(kestrune_cxx_get_statistics(host.get(), &newer.known), 0);
    // Comes back as the size the library knows, not the larger one passed in, so a caller can tell
    // which fields were filled.
    EXPECT_EQ(newer.known.size, sizeof(kestrune_statistics));
    EXPECT_EQ(newer.later, 0u);
    EXPECT_EQ(newer.known.session.packets_sent, 1u);

    kestrune_statistics tooSmall{};
    // Room for the size field and nothing else: refused with -1, as a null pointer is.
    tooSmall.size = 4;
    EXPECT_EQ(kestrune_cxx_get_statistics(host.get(), &tooSmall), -1);
    EXPECT_EQ(kestrune_cxx_get_statistics(host.get(), nullptr), -1);
    EXPECT_EQ(kestrune::statistics(*host).session.packets_sent, 1u);
}

TEST_F(Statistics, ACopyOfTheModuleReadsItsLinkAndAnIdleModuleNone) {
    loginSeen();
    // The copy shares the link of the original, so it sees the login that the original sent.
    RecordingHost copy(*host);
    EXPECT_EQ(kestrune::statistics(copy).session.packets_sent, 1u);
    TextCapture quiet{TextCapture::Channel::ErrorLine};
    RecordingHost idle;
    kestrune_statistics s{};
    s.size = sizeof s;
    // This module was made while host still existed and has no link, although the first module can
    // be read even before its login.
    EXPECT_EQ(kestrune_cxx_get_statistics(&idle, &s), -1);
    // The C++ form returns no error code; a size of 0 marks the result as empty.
    EXPECT_EQ(kestrune::statistics(idle).size, 0u);
}

} // namespace
} // namespace e2e
