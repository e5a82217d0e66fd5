// The server's protocol, datagram by datagram: client packets built with the library's own
// packet writer and cipher, answers read back field by field.
#include "server/server_engine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>

#include "cipher/payload_cipher.h"
#include "transport/packet.h"

using namespace kestrune; // the library's internals under test

namespace kestrune::server {
namespace {

// One key for both ends: login() hands it to the engine in the key block, data() encrypts under
// it, and RecordingHandler accepts only this one. A session logged in with another key cannot be
// fed by data().
constexpr std::uint8_t kKey[8] = {0x5e, 0x1f, 0x0a, 0x2b, 0x3c, 0x4d, 0x6e, 0x7f};
constexpr std::uint32_t kSession = 0x01020304;
constexpr std::uint32_t kUser = 77;

// One datagram as the engine sent it, cut at kHeaderSize into parsed header and raw body. The
// tests compare bodies with plain bytes directly, since the server's data goes out unencrypted
// while the client's comes in encrypted.
struct Sent {
    Endpoint to;
    Header header;
    std::vector<std::uint8_t> body;
};

// Runs one engine without sockets or a clock: datagrams go in through receive(), time is whatever
// number a test passes, and answers and log lines are captured in vectors. An answer is already in
// sent_ when the delivering call returns, so tests can look at sent_.back() at once.
class ServerEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(initCipher(0), 0); // the client's cipher, which the test packets use
        ASSERT_TRUE(BodyDecryptor::prepareTables());
        alice_.address[0] = 127;
        alice_.address[3] = 1;
        alice_.port = 5000;
        bob_ = alice_;
        bob_.port = 5001;
        config_.replyCode = 9;
        // With these two values an unacknowledged login reply sent at 0 is resent at 100 and 200
        // and given up at 300. Many tests below count datagrams on that timetable.
        config_.resendMs = 100;
        config_.maxResends = 2;
    }
    void TearDown() override { freeCipher(); }

    // Builds the engine on first use, so a test sets config_ before its first login or server()
    // call. To run under other settings later it must call server_.reset() first, which also drops
    // the sessions; sent_ and log_ belong to the fixture and keep their contents.
    ServerEngine& server() {
        if (!server_) {
            server_ = std::make_unique<ServerEngine>(
                config_,
                [this](const Endpoint& to, const std::uint8_t* bytes, std::size_t n) {
                    // A failed ASSERT leaves only this callback: the short datagram is not
                    // recorded and the failure is reported, but the test goes on. The check has to
                    // come before parseHeader, which reads a whole header.
                    ASSERT_GE(n, kHeaderSize);
                    sent_.push_back(Sent{to, parseHeader(bytes),
                                         std::vector<std::uint8_t>(bytes + kHeaderSize, bytes + n)});
                },
                [this](const std::string& line) { log_.push_back(line); }, 1);
        }
        return *server_;
    }

    void deliver(const Endpoint& from, const OutPacket& packet, std::uint64_t now = 0) {
        server().receive(from, packet.data(), packet.size(), now);
    }

    // Sends a login whose body is in the clear, since it is what brings the engine the key. The
    // body is 20 bytes: a 2-byte length, 8 key bytes, then 4, 2 and 4 bytes. With the 20-byte
    // header that makes the 40 bytes on which the allowance tests base their sums.
    void login(const Endpoint& from, std::uint16_t seq, std::uint32_t session = kSession,
               std::uint64_t now = 0, const std::uint8_t* key = kKey) {
        OutPacket packet(command::kLogin, seq);
        packet.writeHeader(session, seq, command::kLogin, kUser);
        packet.writeBlock(key, 8);
        packet.writeU32(0);
        packet.writeU16(1);
        packet.writeU32(0);
        deliver(from, packet, now);
    }
    // Acknowledges the latest packet sent to an endpoint: the client shows it receives there.
    void confirm(const Endpoint& who, std::uint32_t session = kSession, std::uint64_t now = 0) {
        for (auto s = sent_.rbegin(); s != sent_.rend(); ++s) {
            // Packets numbered 0 are skipped because they are unnumbered replies that nobody
            // acknowledges. The session of the packet found is not compared with the argument, so
            // the caller must pass the id that the endpoint's latest numbered packet belongs to.
            if (s->to.key() != who.key() || s->header.seq == 0) continue;
            headerOnly(who, command::kAck, s->header.seq, session, now);
            return;
        }
        ADD_FAILURE() << "nothing numbered was sent to " << who.text();
    }

    // Sends a block as the client does: two codes, a length and the bytes, encrypted together. The
    // defaults are time 0 and kSession, so a test with a second client or a later time must pass
    // both the time and the session id.
    void data(const Endpoint& from, std::uint16_t seq, std::uint16_t code1, std::uint16_t code2,
              const std::vector<std::uint8_t>& block, std::uint64_t now = 0,
              std::uint32_t session = kSession) {
        setCipherKey(kKey);
        OutPacket packet(command::kData, seq);
        packet.writeHeader(session, seq, command::kData, kUser);
        packet.writeU16(code1);
        packet.writeU16(code2);
        packet.writeBlock(block.data(), static_cast<std::uint16_t>(block.size()));
        // Encryption comes last because the cipher works on whole blocks and needs the complete
        // body. If it fails, the ASSERT returns from this helper alone: nothing is delivered, and
        // the calling test continues with the failure recorded.
        ASSERT_TRUE(encryptBody(packet));
        deliver(from, packet, now);
    }

    // The number means different things by command: for a keep-alive or logout it is the client's
    // own packet number, while for kAck it is the number of the server's packet being
    // acknowledged.
    void headerOnly(const Endpoint& from, std::uint16_t command, std::uint16_t seq,
                    std::uint32_t session = kSession, std::uint64_t now = 0) {
        OutPacket packet(command, seq);
        packet.writeHeader(session, seq, command, kUser);
        deliver(from, packet, now);
    }

    EngineConfig config_;
    Endpoint alice_;
    Endpoint bob_;
    std::unique_ptr<ServerEngine> server_;
    // Everything sent, in order and with resends included, so a test that counts new packets must
    // either keep time still or tell resends apart by their repeated number.
    std::vector<Sent> sent_;
    std::vector<std::string> log_;
};

TEST_F(ServerEngineTest, LoginIsAnsweredWithTheReplyCodeAndAcknowledged) {
    login(alice_, 300);
    ASSERT_EQ(sent_.size(), 1u);
    const Sent& reply = sent_[0];
    EXPECT_EQ(reply.header.version, 1);
    EXPECT_EQ(reply.header.sessionId, kSession);
    EXPECT_EQ(reply.header.command, command::kLoginReply);
    EXPECT_EQ(reply.header.ack, 300);
    // A session's first number is drawn from 1 to 16384 unless config_.firstSeq sets it. It must
    // not be 0, because 0 marks a packet that wants no acknowledgement.
    EXPECT_NE(reply.header.seq, 0);
    EXPECT_LE(reply.header.seq, 16384);
    EXPECT_EQ(reply.header.userId, kUser);
    EXPECT_EQ(reply.body, std::vector<std::uint8_t>{9});
    EXPECT_EQ(server().sessionCount(), 1u);
}

TEST_F(ServerEngineTest, DataIsDecryptedAndEchoedWithTheSameCodes) {
    login(alice_, 300);
    // The sizes run from an empty block to one that makes a body of 1000 bytes with its 6 bytes of
    // codes and length. Nothing is acknowledged here, so the client stays unconfirmed, yet each
    // echo is sent at once: it is no longer than the datagram that caused it, which keeps it
    // within the allowance.
    for (const std::size_t n : {0, 1, 8, 994}) {
        std::vector<std::uint8_t> block(n);
        for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<std::uint8_t>(255 - i);
        // Adding the size keeps the client's numbers distinct and rising: 301, 302, 309 and 1295.
        // A repeated number would be taken for a copy and get no echo.
        const auto seq = static_cast<std::uint16_t>(301 + n);
        data(alice_, seq, 0xbeef, 7, block);
        const Sent& echo = sent_.back();
        EXPECT_EQ(echo.header.command, command::kServerData);
        EXPECT_EQ(echo.header.ack, seq);
        // Codes and length are written high byte first: 0xbeef gives be ef, 7 gives 00 07, and a
        // length of 994 (0x03e2) gives 03 e2.
        std::vector<std::uint8_t> expected{0xbe, 0xef, 0, 7, static_cast<std::uint8_t>(n >> 8),
                                           static_cast<std::uint8_t>(n)};
        expected.insert(expected.end(), block.begin(), block.end());
        EXPECT_EQ(echo.body, expected) << n;
    }
    // The server's own numbers run on without a gap.
    for (std::size_t i = 1; i < sent_.size(); ++i)
        EXPECT_EQ(sent_[i].header.seq, static_cast<std::uint16_t>(sent_[i - 1].header.seq + 1));
}

TEST_F(ServerEngineTest, ACopyIsAcknowledgedAgainButNotEchoedAgain) {
    login(alice_, 300);
    data(alice_, 301, 1, 2, {'a'});
    data(alice_, 301, 1, 2, {'a'});
    // The login reply, one echo, and one bare acknowledgement for the copy. The copy still needs
    // an answer, because the client sends it again precisely when the first answer did not reach
    // it.
    ASSERT_EQ(sent_.size(), 3u);
    EXPECT_EQ(sent_[1].header.command, command::kServerData);
    EXPECT_EQ(sent_[2].header.command, command::kKeepAliveReply);
    EXPECT_EQ(sent_[2].header.seq, 0) << "unnumbered: the client does not acknowledge it";
    EXPECT_EQ(sent_[2].header.ack, 301);
    // The same session id with the same number is a copy of the login, not a new login: it gets an
    // acknowledgement only, not a second login reply and not a fresh session.
    login(alice_, 300); // a resent login of the same session
    EXPECT_EQ(sent_.back().header.command, command::kKeepAliveReply);
    EXPECT_EQ(sent_.back().header.ack, 300);
}

TEST_F(ServerEngineTest, UnacknowledgedPacketsAreResentThenGivenUp) {
    login(alice_, 300);
    const std::uint16_t replySeq = sent_[0].header.seq;
    // nextDue() gives the time of the earliest thing the engine has to do, here the first resend
    // at 0 + 100. The caller is expected to tick at that time, and a tick one millisecond earlier
    // sends nothing.
    EXPECT_EQ(server().nextDue(), std::optional<std::uint64_t>(100));
    server().tick(99);
    EXPECT_EQ(sent_.size(), 1u);
    server().tick(100);
    server().tick(200);
    ASSERT_EQ(sent_.size(), 3u);
    // A resend repeats the number and the body of the first sending, which is what lets the client
    // recognise it as a copy.
    EXPECT_EQ(sent_[1].header.seq, replySeq);
    EXPECT_EQ(sent_[2].body, sent_[0].body);
    server().tick(300);
    EXPECT_EQ(sent_.size(), 3u) << "given up after --max-resends";
    // The give-up line is the last but one because ending the session writes one more line after
    // it.
    EXPECT_EQ(log_[log_.size() - 2], "give-up 127.0.0.1:5000 seq " + std::to_string(replySeq));
    EXPECT_EQ(server().sessionCount(), 0u) << "an address that never answered: the session ends";
    EXPECT_FALSE(server().nextDue());
}

TEST_F(ServerEngineTest, AnAcknowledgementStopsTheResends) {
    login(alice_, 300);
    headerOnly(alice_, command::kAck, sent_[0].header.seq);
    // This is far past the resends due at 100 and 200, so a count still at one shows that the
    // acknowledgement removed the reply from the schedule.
    server().tick(1000);
    EXPECT_EQ(sent_.size(), 1u);
    // Acknowledging the same packet again finds nothing in flight. The engine only logs it as
    // unknown and keeps the session, since a duplicated acknowledgement is ordinary on a network.
    headerOnly(alice_, command::kAck, sent_[0].header.seq);
    EXPECT_NE(log_.back().find(" unknown"), std::string::npos) << log_.back();
}

TEST_F(ServerEngineTest, KeepAliveAndLogout) {
    login(alice_, 300);
    headerOnly(alice_, command::kKeepAlive, 301);
    ASSERT_EQ(sent_.size(), 2u);
    EXPECT_EQ(sent_[1].header.command, command::kKeepAliveReply);
    EXPECT_EQ(sent_[1].header.ack, 301);
    EXPECT_EQ(sent_[1].body.size(), 4u);

    // A logout is answered with its own number before the session goes, and everything still in
    // flight goes with it. Without that, the login reply, never acknowledged here, would be resent
    // by the late tick.
    headerOnly(alice_, command::kLogout, 302);
    EXPECT_EQ(sent_.back().header.ack, 302);
    EXPECT_EQ(server().sessionCount(), 0u);
    server().tick(10'000);
    EXPECT_EQ(sent_.size(), 3u) << "the unacknowledged login reply went with the session";
    data(alice_, 303, 1, 2, {'x'});
    EXPECT_EQ(sent_.size(), 3u);
    // rfind with position 0 asks whether the line starts with the text. The log checks below use
    // the same form wherever the rest of the line does not matter.
    EXPECT_EQ(log_.back().rfind("unknown-session ", 0), 0u) << log_.back();
}

TEST_F(ServerEngineTest, ClientsAreToldApartByAddressAndPort) {
    login(alice_, 300);
    // Bob's login leaves Alice's session alone although the address is the same. A datagram is
    // matched to a session by endpoint first, and its session id must then be the one held for
    // that endpoint.
    login(bob_, 900, 0x0a0b0c0d);
    EXPECT_EQ(server().sessionCount(), 2u);
    data(bob_, 901, 3, 3, {'b'}, 0, 0x0a0b0c0d);
    EXPECT_EQ(sent_.back().header.sessionId, 0x0a0b0c0du);
    EXPECT_EQ(sent_.back().to.port, 5001);
    // Alice's session id from Bob's address is not Bob's session.
    data(bob_, 902, 3, 3, {'b'}, 0, kSession);
    EXPECT_EQ(log_.back().rfind("unknown-session ", 0), 0u);
}

TEST_F(ServerEngineTest, MalformedPacketsAreRefusedWithAReason) {
    login(alice_, 300);
    const std::size_t before = sent_.size();
    // The bytes begin like a proper header but stop after five, so the length has to be checked
    // before any field is read.
    const std::uint8_t tiny[5] = {0, 1, 0, 0, 0};
    server().receive(alice_, tiny, sizeof tiny, 0);
    EXPECT_NE(log_.back().find("shorter than a header"), std::string::npos);

    OutPacket wrongVersion(command::kKeepAlive, 1);
    wrongVersion.writeHeader(kSession, 1, command::kKeepAlive, kUser);
    // The version is the first field, two bytes with the high one first, so changing byte 1 turns
    // version 1 into version 2 and leaves the rest of the packet valid.
    wrongVersion.buffer[1] = 2;
    deliver(alice_, wrongVersion);
    EXPECT_NE(log_.back().find("version 2"), std::string::npos);

    headerOnly(alice_, 9, 310);
    EXPECT_NE(log_.back().find("unknown command 9"), std::string::npos);

    OutPacket shortLogin(command::kLogin, 1);
    shortLogin.writeHeader(kSession + 1, 1, command::kLogin, kUser);
    // The length field promises 8 key bytes and the packet ends there, so the engine has to check
    // the promise against what has really arrived.
    shortLogin.writeU16(8);
    deliver(alice_, shortLogin);
    EXPECT_NE(log_.back().find("login without an 8-byte key block"), std::string::npos);
    EXPECT_EQ(sent_.size(), before) << "none of these is answered";

    // A data body that is not whole cipher blocks was received all the same: acknowledged only.
    OutPacket ragged(command::kData, 311);
    // Unlike the packets above, this one has a valid header for a live session, so its number
    // counts as received. The acknowledgement tells the client to stop sending it, since another
    // copy would be no more readable.
    ragged.writeHeader(kSession, 311, command::kData, kUser);
    ragged.writeU16(1);
    deliver(alice_, ragged);
    EXPECT_EQ(sent_.back().header.command, command::kKeepAliveReply);
    EXPECT_EQ(sent_.back().header.ack, 311);
}

TEST_F(ServerEngineTest, QuirksShortenTheBlockOrDropTheBody) {
    config_.quirk = Quirk::ShortBlock;
    login(alice_, 300);
    data(alice_, 301, 1, 2, {'a', 'b'});
    // The length field says 3 while the block's 2 bytes follow: this quirk makes the body one byte
    // shorter than it claims to be.
    EXPECT_EQ(sent_.back().body, (std::vector<std::uint8_t>{0, 1, 0, 2, 0, 3, 'a', 'b'}));

    // The new quirk needs a new engine, and the old engine's session goes with it, so the client
    // has to log in again before it can send data.
    server_.reset();
    config_.quirk = Quirk::EmptyBody;
    login(alice_, 400);
    data(alice_, 401, 1, 2, {'a', 'b'});
    EXPECT_TRUE(sent_.back().body.empty());
    EXPECT_EQ(sent_.back().header.command, command::kServerData);
}

TEST_F(ServerEngineTest, ALoginBeyondTheCapGetsNoSessionAndIsCounted) {
    // Both clients are confirmed below because this cap counts confirmed sessions; the unconfirmed
    // ones have a budget of their own. A newcomer is turned away at login once the confirmed ones
    // fill the cap, although it would itself start out unconfirmed.
    config_.maxClients = 2;
    Endpoint carol = alice_;
    carol.port = 5002;
    login(alice_, 300);
    confirm(alice_);
    login(bob_, 900, 0x0a0b0c0d);
    confirm(bob_, 0x0a0b0c0d);
    const std::size_t answered = sent_.size();
    login(carol, 40, 0x11111111);
    EXPECT_EQ(sent_.size(), answered) << "no reply for a refused login";
    EXPECT_EQ(server().sessionCount(), 2u);
    EXPECT_EQ(server().stats().refusedLogins, 1u);
    EXPECT_EQ(log_.back().rfind("refused-login 127.0.0.1:5002 ", 0), 0u) << log_.back();
    // A client with a session may log in again; once one leaves, the newcomer gets in.
    login(alice_, 310, kSession + 1);
    EXPECT_EQ(sent_.back().header.command, command::kLoginReply);
    headerOnly(bob_, command::kLogout, 901, 0x0a0b0c0d);
    login(carol, 41, 0x11111111);
    EXPECT_EQ(sent_.back().to.port, 5002);
    EXPECT_EQ(server().sessionCount(), 2u);
}

TEST_F(ServerEngineTest, ASilentSessionIsDroppedAfterTheIdleTime) {
    config_.idleMs = 120'000;
    config_.maxResends = 0;
    login(alice_, 300);                          // heard at 0
    login(bob_, 900, 0x0a0b0c0d);                // heard at 0
    // Both replies are acknowledged so that the sessions can end only through silence. With no
    // resends allowed, an unacknowledged reply would be given up and would end its session long
    // before the idle time.
    headerOnly(alice_, command::kAck, sent_[0].header.seq);
    headerOnly(bob_, command::kAck, sent_[1].header.seq, 0x0a0b0c0d);
    server().receive(bob_, nullptr, 0, 0);       // noise from bob's address does not count
    data(alice_, 301, 1, 2, {'a'}, 60'000);      // alice heard again at 60 s
    // Acknowledging the echo leaves nothing to resend, so the only thing due afterwards is Alice's
    // own expiry, which the nextDue() check below relies on.
    headerOnly(alice_, command::kAck, sent_.back().header.seq, kSession, 60'000);
    server().tick(119'999);
    EXPECT_EQ(server().sessionCount(), 2u);
    server().tick(120'000);
    EXPECT_EQ(server().sessionCount(), 1u) << "bob was silent for 120 s";
    // The log writes the session id in decimal: 168496141 is Bob's 0x0a0b0c0d.
    EXPECT_EQ(log_.back(), "expired 127.0.0.1:5001 session 168496141 after 120 s of silence");
    // Alice was last heard at 60'000, and 60'000 + 120'000 gives her deadline. A session expires
    // exactly at its deadline, not one tick after it.
    EXPECT_EQ(server().nextDue(), std::optional<std::uint64_t>(180'000));
    server().tick(180'000);
    EXPECT_EQ(server().sessionCount(), 0u);
    EXPECT_EQ(server().stats().expired, 2u);
    EXPECT_FALSE(server().nextDue());
    data(bob_, 901, 1, 2, {'b'}, 180'001, 0x0a0b0c0d);
    EXPECT_EQ(log_.back().rfind("unknown-session ", 0), 0u) << "the session is gone";
}

TEST_F(ServerEngineTest, ALoginReplyGoesOutThreeTimesAtMostByDefault) {
    // Drops the values of SetUp before the engine exists, so this checks the limits a program gets
    // when it sets nothing. The ticks run for 10 seconds to show that nothing follows the second
    // resend.
    config_ = EngineConfig{};
    login(alice_, 300);
    for (std::uint64_t t = 0; t <= 10'000; t += 100) server().tick(t);
    ASSERT_EQ(sent_.size(), 3u) << "the reply and two resends";
    for (const Sent& s : sent_) EXPECT_EQ(s.header.command, command::kLoginReply);
    EXPECT_EQ(server().stats().givenUp, 1u);
}

TEST_F(ServerEngineTest, AnUnconfirmedAddressGetsAtMostTwiceTheBytesItSent) {
    // The limit on resends is raised out of the way, so that the allowance alone is what stops
    // them: 100 ticks would otherwise send the 21-byte reply about 100 times.
    config_.maxResends = 100;
    login(alice_, 300); // 40 bytes in: at most 80 out
    for (std::uint64_t t = 100; t <= 10'000; t += 100) server().tick(t);
    std::size_t bytesOut = 0;
    for (const Sent& s : sent_) bytesOut += kHeaderSize + s.body.size();
    EXPECT_LE(bytesOut, 2u * 40u);
    // Three replies make 63 bytes; a fourth would make 84 and pass the 80 allowed. The engine
    // counts it as withheld and sends nothing.
    EXPECT_EQ(sent_.size(), 3u) << "21-byte replies: three fit in 80 bytes";
    EXPECT_GT(server().stats().withheld, 0u);

    // Once the client acknowledges a packet, it has shown that it receives at its address.
    const std::size_t before = sent_.size();
    login(bob_, 900, 0x0a0b0c0d);
    headerOnly(bob_, command::kAck, sent_.back().header.seq, 0x0a0b0c0d);
    EXPECT_TRUE(server().confirmed(bob_));
    EXPECT_FALSE(server().confirmed(alice_));
    // Each echo is 226 bytes with its header, far more than Bob's login would have allowed, so
    // these go out only because he is confirmed. All ten are in flight together.
    for (int i = 0; i < 10; ++i)
        data(bob_, static_cast<std::uint16_t>(901 + i), 1, 2, std::vector<std::uint8_t>(200, 'x'), 10'000, 0x0a0b0c0d);
    // The echoes leave at 10'000 and are resent at 10'100 and 10'200. The ticks stop before
    // 10'300, where a third resend would fall, so each is counted three times; the extra one is
    // Bob's login reply.
    for (std::uint64_t t = 10'000; t <= 10'250; t += 50) server().tick(t);
    EXPECT_EQ(sent_.size(), before + 1 + 10 * 3) << "echoes and all their resends";
}

// A partition as the network test bed makes one: the client's echo goes unacknowledged, the
// server resends it for as long as the session lives (tens of kilobytes to a confirmed client),
// and the client, hearing nothing, logs in again from the same address.
TEST_F(ServerEngineTest, ALoginAfterAConfirmedSessionIsAnsweredHoweverMuchThatSessionWasSent) {
    login(alice_, 300);
    headerOnly(alice_, command::kAck, sent_.back().header.seq);
    ASSERT_TRUE(server().confirmed(alice_));
    data(alice_, 301, 1, 2, std::vector<std::uint8_t>(900, 'p'));
    for (std::uint64_t t = 100; t <= 10'000; t += 100) server().tick(t);
    // SetUp allows two resends, yet this echo goes out at every tick. For a confirmed session the
    // limit does not end the resending of data; only the end of the session does.
    ASSERT_GT(sent_.size(), 50u) << "the echo resent through the partition";

    const std::uint32_t again = 0x0a0b0c0d;
    login(alice_, 700, again);
    ASSERT_EQ(sent_.back().header.command, command::kLoginReply);
    EXPECT_EQ(sent_.back().header.sessionId, again);
    EXPECT_EQ(sent_.back().header.ack, 700);
    // None of the bytes sent during the partition count against the new login. If they did, a
    // client that came back would be shut out by the very resends it had missed.
    EXPECT_EQ(server().stats().withheld, 0u);
}

// A forger's address (one that never showed it receives) stays unconfirmed when it logs in
// again, under another session each time: it never gets more than twice what it sent.
TEST_F(ServerEngineTest, LoggingInAgainUnconfirmedRenewsNoAllowance) {
    // As above, the resend limit is lifted so that only the allowance can hold the bytes down.
    config_.maxResends = 100;
    std::uint64_t t = 0;
    for (std::uint32_t k = 0; k < 4; ++k) {
        login(alice_, static_cast<std::uint16_t>(300 + k), kSession + k);
        // The clock runs on from one login to the next, giving each about 3 seconds in which a
        // reply could be resent some 30 times.
        for (const std::uint64_t end = t + 3'000; t <= end; t += 100) server().tick(t);
    }
    std::size_t bytesOut = 0;
    for (const Sent& s : sent_) bytesOut += kHeaderSize + s.body.size();
    // Four logins of 40 bytes allow 320 bytes in total. Each login adds its own 80 bytes and no
    // more; replacing the session must not set the count of bytes already sent back to zero.
    EXPECT_LE(bytesOut, 2u * 4u * 40u);
    EXPECT_FALSE(server().confirmed(alice_));
}

// ---- with a handler: the program decides ----------------------------------------------------

class RecordingHandler : public EngineHandler {
public:
    // The return value decides the login: a code of 0 or more goes into the reply, and -1 refuses
    // it. The session here is the engine's own 64-bit id, not the 32-bit one from the packet, and
    // it is what sendTo() and endSession() take.
    int onLogin(std::uint64_t session, std::uint32_t userId, const std::uint8_t key[8]) override {
        // Recorded before the key is compared, so refused logins take an index in this list as
        // well; tests that pick an entry by position must count them.
        logins.push_back(session);
        (void)userId;
        return std::memcmp(key, kKey, 8) == 0 ? code : -1;
    }
    // Copies the block, then answers from inside the callback with the codes swapped, so that an
    // answer cannot be mistaken for the engine's own echo. Sending here, before onData returns, is
    // what lets the answer carry the acknowledgement of the data.
    void onData(std::uint64_t session, std::uint16_t code1, std::uint16_t code2,
                const std::uint8_t* data, std::uint16_t length) override {
        blocks.emplace_back(data, data + length);
        if (answer) {
            EXPECT_EQ(engine->sendTo(session, code2, code1, data, length, 0), ServerEngine::SendResult::Sent);
        }
    }
    void onEnd(std::uint64_t session, EndReason reason) override { ends.emplace_back(session, reason); }

    // Not owned, and it must be set before the first data arrives while answer is true, since
    // onData calls through it. The tests set it right after installing the handler.
    ServerEngine* engine = nullptr;
    int code = 7;
    bool answer = true;
    std::vector<std::uint64_t> logins;
    std::vector<std::vector<std::uint8_t>> blocks;
    std::vector<std::pair<std::uint64_t, EndReason>> ends;
};

TEST_F(ServerEngineTest, AHandlersAnswerCarriesTheAcknowledgementAndItsSilenceAKeepAliveReply) {
    RecordingHandler handler;
    server().setHandler(&handler);
    handler.engine = &server();
    login(alice_, 300);
    ASSERT_EQ(sent_.size(), 1u);
    // The handler's 7 takes the place of the configured reply code, which SetUp made 9.
    EXPECT_EQ(sent_[0].body, std::vector<std::uint8_t>{7}) << "the handler's reply code";
    confirm(alice_);

    data(alice_, 301, 1, 2, {'h', 'i'});
    ASSERT_EQ(sent_.size(), 2u) << "one datagram: the answer, acknowledging";
    EXPECT_EQ(sent_[1].header.command, command::kServerData);
    EXPECT_EQ(sent_[1].header.ack, 301);
    EXPECT_EQ(sent_[1].body, (std::vector<std::uint8_t>{0, 2, 0, 1, 0, 2, 'h', 'i'}));
    EXPECT_EQ(handler.blocks, (std::vector<std::vector<std::uint8_t>>{{'h', 'i'}}));

    // With a handler installed there is no automatic echo, so if it stays silent the engine has to
    // acknowledge the data itself, with an unnumbered keep-alive reply.
    handler.answer = false;
    data(alice_, 302, 1, 2, {'x'});
    ASSERT_EQ(sent_.size(), 3u);
    EXPECT_EQ(sent_[2].header.command, command::kKeepAliveReply);
    EXPECT_EQ(sent_[2].header.ack, 302);
    data(alice_, 302, 1, 2, {'x'});
    EXPECT_EQ(handler.blocks.size(), 2u) << "a copy is not handed on again";
}

TEST_F(ServerEngineTest, WhatWasWithheldFromAnUnconfirmedSessionGoesOutWhenItIsConfirmed) {
    // A program that greets a client at once: its block is more than an unconfirmed address may
    // get, so it waits for the acknowledgement of the login reply, and then goes at once rather
    // than at its next resend.
    config_.resendMs = 1000;
    RecordingHandler handler;
    server().setHandler(&handler);
    handler.engine = &server();
    login(alice_, 300, kSession, 0);
    ASSERT_EQ(handler.logins.size(), 1u);
    const std::vector<std::uint8_t> greeting(200, 'g');
    // The login allows 80 bytes and its reply took 21, while the greeting needs 226. The result is
    // still Sent, so that value means the engine has taken the block, not that a datagram has
    // left.
    EXPECT_EQ(server().sendTo(handler.logins[0], 1, 2, greeting.data(), 200, 0),
              ServerEngine::SendResult::Sent);
    ASSERT_EQ(sent_.size(), 1u) << "the login reply alone: the greeting is withheld";
    EXPECT_GT(server().stats().withheld, 0u);

    headerOnly(alice_, command::kAck, sent_[0].header.seq, kSession, 10);
    ASSERT_EQ(sent_.size(), 2u) << "the greeting, as the session is confirmed";
    EXPECT_EQ(sent_[1].header.command, command::kServerData);
    EXPECT_EQ(sent_[1].body.size(), 6u + 200u);
    server().tick(999);
    EXPECT_EQ(sent_.size(), 2u) << "and not again before its resend is due";
}

TEST_F(ServerEngineTest, AHandlerRefusesLoginsAndHearsEveryEndWithItsReason) {
    RecordingHandler handler;
    server().setHandler(&handler);
    handler.engine = &server();
    constexpr std::uint8_t kWrongKey[8] = {1};
    login(alice_, 300, kSession, 0, kWrongKey);
    // A refused login never became a session, so it gets no reply and also no onEnd; the list of
    // ends below starts with the first accepted login.
    EXPECT_TRUE(sent_.empty()) << "refused: nothing sent";
    EXPECT_EQ(server().sessionCount(), 0u);
    EXPECT_EQ(server().stats().refusedByHandler, 1u);

    login(alice_, 301, kSession + 1); // confirmed, then replaced with the same key
    const std::uint64_t first = handler.logins.back();
    confirm(alice_, kSession + 1);
    login(alice_, 310, kSession + 2);
    const std::uint64_t second = handler.logins.back();
    EXPECT_NE(first, second);
    // sessionAt() returns the same id that onLogin was given, and the replacing login got a new
    // one, so a program still holding the old id cannot reach the new session by mistake.
    EXPECT_EQ(server().sessionAt(alice_), second);
    headerOnly(alice_, command::kLogout, 311, kSession + 2);
    login(bob_, 900, 0x0b);           // its reply given up
    for (std::uint64_t t = 100; t <= 300; t += 100) server().tick(t);
    login(bob_, 910, 0x0c, 300);      // confirmed, then silent
    const std::uint64_t silent = handler.logins.back();
    confirm(bob_, 0x0c, 300);
    server().tick(300 + config_.idleMs);
    login(bob_, 920, 0x0d, 200'000);  // ended by the program
    const std::uint64_t ended = handler.logins.back();
    EXPECT_TRUE(server().endSession(ended));
    // Ending is reported once: a second call finds no session and returns false, and sendTo() with
    // the old id says NoSession instead of reaching a later session at the same endpoint.
    EXPECT_FALSE(server().endSession(ended));
    EXPECT_EQ(server().sendTo(ended, 1, 1, nullptr, 0, 0), ServerEngine::SendResult::NoSession);

    // The ends in the order they happened, one for each reason. logins[3] is Bob's first login:
    // index 0 is the refused one, 1 and 2 are Alice's. An end the program asked for itself is
    // reported like the others.
    const std::vector<std::pair<std::uint64_t, EndReason>> expected = {
        {first, EndReason::Replaced}, {second, EndReason::Logout}, {handler.logins[3], EndReason::GivenUp},
        {silent, EndReason::Idle},    {ended, EndReason::Ended}};
    EXPECT_EQ(handler.ends, expected);
}

// ---- abuse: what forged datagrams can no longer do ----------------------------------------

// A login from the endpoint of a live, confirmed session (anyone can forge its sender address)
// takes the session's place only with the session's key, or once the session has been silent
// for the takeover time; otherwise the session goes on and the login gets nothing.
TEST_F(ServerEngineTest, ALoginAtALiveConfirmedSessionsEndpointReplacesItOnlyWithItsKeyOrAfterSilence) {
    constexpr std::uint8_t kOtherKey[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    struct Case {
        const char* what;
        const std::uint8_t* key;
        std::uint64_t silentMs; // since the session was last heard
        bool replaces;
    };
    const Case cases[] = {
        {"another key, the session alive", kOtherKey, 1'000, false},
        {"another key, one moment short of the takeover time", kOtherKey, 29'999, false},
        {"the same key: the client itself, logged in afresh", kKey, 1'000, true},
        {"another key, the session silent for the takeover time", kOtherKey, 30'000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts with a new engine, so the counters begin at 0 and the clock may go
        // back; the captured packets and log lines belong to the fixture and have to be cleared by
        // hand.
        server_.reset();
        sent_.clear();
        log_.clear();
        login(alice_, 300);
        confirm(alice_);
        // The session is last heard at 500, by this data and the acknowledgement of its echo, so
        // silentMs is counted from there. With 29'999 the login arrives at 30'499 and is refused;
        // with 30'000 it replaces the session.
        data(alice_, 301, 1, 2, {'a'}, 500);
        confirm(alice_, kSession, 500);
        const std::size_t before = sent_.size();
        login(alice_, 40, kSession + 5, 500 + c.silentMs, c.key);
        if (c.replaces) {
            ASSERT_EQ(sent_.size(), before + 1);
            EXPECT_EQ(sent_.back().header.command, command::kLoginReply);
            EXPECT_EQ(sent_.back().header.sessionId, kSession + 5);
            EXPECT_EQ(server().stats().refusedTakeover, 0u);
            // The steps below are for a session that stayed, and they use its old id, which no
            // longer exists here.
            continue;
        }
        EXPECT_EQ(sent_.size(), before) << "refused unanswered";
        EXPECT_EQ(server().stats().refusedTakeover, 1u);
        EXPECT_EQ(log_.back().rfind("refused-takeover 127.0.0.1:5000 session " +
                                        std::to_string(kSession + 5) + ": ",
                                    0),
                  0u)
            << log_.back();
        // Encrypted under kKey and sent in the old session: the refused login must have left both
        // the session and its key as they were.
        data(alice_, 302, 3, 4, {'b'}, 500 + c.silentMs);
        EXPECT_EQ(sent_.back().header.command, command::kServerData) << "the session goes on";
        EXPECT_EQ(sent_.back().header.sessionId, kSession);
    }
}

// Forged logins that never confirm, kept busy with keep-alives, neither hold the cap of
// confirmed sessions nor outlive their login replies; their own budget bounds them.
TEST_F(ServerEngineTest, UnconfirmedSessionsHaveABudgetOfTheirOwnAndEndWithTheirLoginReply) {
    // The confirmed cap is set above the unconfirmed one, so the third login can be refused only
    // by the smaller budget, which the log text confirms.
    config_.maxClients = 3;
    config_.maxUnconfirmed = 2;
    Endpoint forged[3] = {alice_, alice_, alice_};
    for (int i = 0; i < 3; ++i) forged[i].port = static_cast<std::uint16_t>(6000 + i);
    for (int i = 0; i < 3; ++i) login(forged[i], 10, 0x500 + static_cast<std::uint32_t>(i));
    EXPECT_EQ(server().sessionCount(), 2u) << "the third beyond the unconfirmed budget";
    EXPECT_EQ(server().stats().unconfirmed, 2u);
    EXPECT_NE(log_.back().find("not yet confirmed"), std::string::npos) << log_.back();
    EXPECT_EQ(server().stats().refusedLogins, 1u);

    // Their keep-alives come every 50 ms; the real clients log in once the budget has room.
    std::uint64_t now = 0;
    // Forty rounds, up to 2000 ms. The keep-alives come often enough that silence can never end
    // these sessions. What ends them is the login reply, given up at 300 as nobody acknowledges
    // it; the later keep-alives find no session.
    for (std::uint16_t k = 11; now < 2'000; ++k) {
        now += 50;
        for (int i = 0; i < 2; ++i)
            headerOnly(forged[i], command::kKeepAlive, k, 0x500 + static_cast<std::uint32_t>(i), now);
        server().tick(now);
    }
    EXPECT_EQ(server().sessionCount(), 0u) << "ended when their login replies were given up";
    EXPECT_EQ(server().stats().unconfirmed, 0u);
    EXPECT_EQ(server().stats().expired, 2u);

    // Confirming moves a session out of the unconfirmed budget, so each real client holds a place
    // there only until it acknowledges its reply, and the forged logins after them find both
    // places free.
    login(alice_, 300, kSession, now);
    confirm(alice_, kSession, now);
    login(bob_, 900, 0x0a0b0c0d, now);
    confirm(bob_, 0x0a0b0c0d, now);
    login(forged[0], 20, 0x600, now);
    login(forged[1], 20, 0x601, now);
    // Four sessions with maxClients at 3: the cap is not a limit on the total, because unconfirmed
    // sessions are counted apart.
    EXPECT_EQ(server().sessionCount(), 4u) << "two confirmed, two unconfirmed: each within its own";
    EXPECT_EQ(server().stats().unconfirmed, 2u);
    const std::size_t before = sent_.size();
    login(forged[2], 20, 0x602, now);
    EXPECT_EQ(sent_.size(), before);
}

// The bytes held for every session together are bounded: past the budget, client data is refused
// unanswered (the client sends it again later), and so are the program's sends.
TEST_F(ServerEngineTest, PastTheBudgetOfBytesHeldDataIsRefusedNotQueued) {
    const std::vector<std::uint8_t> block(200, 'x');
    config_.maxBytesInFlight = 1'000;
    login(alice_, 300);
    confirm(alice_);
    login(bob_, 900, 0x0a0b0c0d);
    confirm(bob_, 0x0a0b0c0d);
    // The count returns to 0 once both login replies are acknowledged, so the next packet can be
    // measured alone. It is measured rather than written down because the engine may count more
    // than the 200 bytes of the block.
    ASSERT_EQ(server().stats().bytesHeld, 0u);
    data(alice_, 301, 1, 0, block);
    const std::uint64_t onePacket = server().stats().bytesHeld;
    ASSERT_GT(onePacket, block.size());
    for (std::uint16_t i = 1; i < 6; ++i) {
        data(alice_, static_cast<std::uint16_t>(301 + i), 1, i, block);
        data(bob_, static_cast<std::uint16_t>(901 + i), 2, i, block, 0, 0x0a0b0c0d);
    }
    // The total may pass the budget by less than one packet, since a packet is still taken while
    // the total is below it and refused only after that.
    EXPECT_LT(server().stats().bytesHeld, config_.maxBytesInFlight + onePacket);
    EXPECT_GT(server().stats().overBudget, 0u);
    EXPECT_NE(log_.back().find("bytes held for all sessions"), std::string::npos) << log_.back();
    const std::size_t before = sent_.size();
    data(bob_, 950, 2, 50, block, 0, 0x0a0b0c0d);
    EXPECT_EQ(sent_.size(), before) << "refused unanswered, neither echoed nor acknowledged";
    EXPECT_FALSE(server().sendData(bob_, 1, 1, block.data(), 10, 0));

    // Acknowledged, the echoes make room again.
    for (const Sent& sent : std::vector<Sent>(sent_))
        if (sent.header.command == command::kServerData)
            headerOnly(sent.to, command::kAck, sent.header.seq, sent.header.sessionId);
    // The loop above walks a copy of sent_, because an acknowledgement can make the engine send,
    // and appending to the vector being walked would invalidate the iteration.
    EXPECT_EQ(server().stats().bytesHeld, 0u);
    // The same number that was refused before is now echoed. A refusal must not record the number
    // as seen, or the client's repeat would be acknowledged as a copy and its block lost.
    data(bob_, 950, 2, 50, block, 0, 0x0a0b0c0d);
    EXPECT_EQ(sent_.back().header.command, command::kServerData);
}

TEST_F(ServerEngineTest, EchoesBeyondTheClientsWindowWaitAndAFullQueueRefusesData) {
    login(alice_, 300);
    headerOnly(alice_, command::kAck, sent_[0].header.seq);
    const std::size_t limit = ServerEngine::kInFlight + ServerEngine::kWaiting;
    // Runs to limit inclusive, so it sends one packet more than the engine can hold: the first
    // kInFlight echoes go out, the next kWaiting are queued, and the last packet, numbered 301 +
    // limit, is refused.
    for (std::size_t i = 0; i <= limit; ++i)
        data(alice_, static_cast<std::uint16_t>(301 + i), 1, static_cast<std::uint16_t>(i), {'z'});
    // Time stays at 0 throughout, so there are no resends among these and each one counted is a
    // different echo.
    std::size_t echoes = 0;
    for (const Sent& s : sent_) echoes += s.header.command == command::kServerData ? 1 : 0;
    EXPECT_EQ(echoes, ServerEngine::kInFlight) << "no more in flight than the window holds";
    EXPECT_EQ(server().unacknowledged(alice_), limit);
    EXPECT_EQ(server().stats().busy, 1u) << "the last one found the queue full";
    EXPECT_NE(log_.back().find(" busy: "), std::string::npos) << log_.back();
    const std::uint16_t refused = static_cast<std::uint16_t>(301 + limit);

    // Each acknowledgement lets one waiting echo go; the refused packet, sent again, is taken.
    const std::uint16_t firstEcho = sent_[1].header.seq;
    headerOnly(alice_, command::kAck, firstEcho);
    EXPECT_EQ(sent_.back().header.command, command::kServerData);
    // Echoes are numbered without gaps, so the window held firstEcho to firstEcho + kInFlight - 1,
    // and the one let go by the acknowledgement is the next after those.
    EXPECT_EQ(sent_.back().header.seq, static_cast<std::uint16_t>(firstEcho + ServerEngine::kInFlight));
    data(alice_, refused, 1, 99, {'z'});
    EXPECT_EQ(server().stats().busy, 1u);
    EXPECT_EQ(server().unacknowledged(alice_), limit);
}

TEST_F(ServerEngineTest, AfterItsNumbersWrapTheServerSendsOneAloneThenTwoAfterIt) {
    // Starting at 65534 puts the wrap two packets away. With echo off, client data takes no server
    // number, so the numbers below come from the login reply and sendData() alone.
    config_.firstSeq = 65534;
    config_.echo = false;
    login(alice_, 300); // reply 65534
    headerOnly(alice_, command::kAck, 65534);
    const std::uint8_t block[1] = {'s'};
    // These get 65535, 1, 2 and 3. All four are accepted, but only 65535 goes out: the numbers
    // after the wrap wait until everything before it is acknowledged, and then 1 goes alone.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(server().sendData(alice_, 1, 2, block, 1, 0));
    ASSERT_EQ(sent_.back().header.seq, 65535);
    headerOnly(alice_, command::kAck, 65535);
    ASSERT_EQ(sent_.back().header.seq, 1) << "0 is skipped";
    const std::size_t before = sent_.size();
    // Packets held back by the wrap must not hold up the client's side: its data is still
    // acknowledged at once, by an unnumbered reply that needs no place in the window.
    data(alice_, 301, 1, 2, {'c'}); // taken, acknowledged in a keep-alive reply
    EXPECT_EQ(sent_.size(), before + 1);
    EXPECT_EQ(sent_.back().header.command, command::kKeepAliveReply);
    headerOnly(alice_, command::kAck, 1);
    EXPECT_EQ(sent_[sent_.size() - 2].header.seq, 2);
    EXPECT_EQ(sent_.back().header.seq, 3) << "past 2 the window is seeded: the rest may follow";
    EXPECT_EQ(server().unacknowledged(alice_), 2u);
}

// Late copies of logins, in the orders a network that holds datagrams back for seconds brings
// them. Two sessions of one client: A, then B. Whatever the order, the engine must go on
// serving B, handle each client packet once (no block echoed twice) and answer every login
// reply of a session under one number.
struct LoginStep {
    // What happens next in an ordering. GiveUp and Silence only move the clock, so their other
    // fields are left at 0 and not read.
    enum Kind { Login, Data, AckReply, Logout, GiveUp, Silence } kind;
    std::uint32_t session;
    std::uint16_t seq;   // the client packet's number
    std::uint16_t block; // for Data: the block, named by its first code
};

struct LoginOrdering {
    const char* what;
    std::vector<LoginStep> steps;
};

// GoogleTest finds this overload by the argument's type and prints the name of the ordering in its
// messages instead of the raw bytes of the struct.
void PrintTo(const LoginOrdering& ordering, std::ostream* out) { *out << ordering.what; }

class LateLoginCopies : public ServerEngineTest, public ::testing::WithParamInterface<LoginOrdering> {};

constexpr std::uint32_t kSessionA = 0x0a0a0a0a;
constexpr std::uint32_t kSessionB = 0x0b0b0b0b;
// Each login is a constant so that its second appearance in an ordering has the same session and
// number, which is what makes it a late copy and not a fresh login.
constexpr LoginStep loginA{LoginStep::Login, kSessionA, 300, 0};
constexpr LoginStep loginB{LoginStep::Login, kSessionB, 900, 0};

TEST_P(LateLoginCopies, NeitherReviveNorRestartASession) {
    std::uint64_t now = 0;
    for (const LoginStep& step : GetParam().steps) {
        switch (step.kind) {
        case LoginStep::Login: login(alice_, step.seq, step.session); break;
        case LoginStep::Data: data(alice_, step.seq, step.block, 0, {'d'}, now, step.session); break;
        case LoginStep::Logout: headerOnly(alice_, command::kLogout, step.seq, step.session, now); break;
        case LoginStep::AckReply: {
            // Resends of a reply share its number, so the set reduces them to one acknowledgement.
            // The test itself decides when a session becomes confirmed, which changes how the
            // engine treats the logins after it.
            std::set<std::uint16_t> numbers;
            for (const Sent& s : sent_)
                if (s.header.command == command::kLoginReply && s.header.sessionId == step.session)
                    numbers.insert(s.header.seq);
            for (const std::uint16_t seq : numbers) headerOnly(alice_, command::kAck, seq, step.session, now);
            break;
        }
        case LoginStep::GiveUp: // every packet in flight sent three times and given up
            // Ticks at 100, 200 and 300 after the login: two resends, then the give-up. The time
            // is kept in now, so that later steps go on from there.
            for (int i = 0; i < 3; ++i) server().tick(now += config_.resendMs);
            break;
        case LoginStep::Silence: server().tick(now += config_.idleMs); break; // the session expires
        }
    }
    // B is the session served: its next packet is handled, its block echoed in B.
    data(alice_, 950, 77, 0, {'b'}, now, kSessionB);
    EXPECT_EQ(sent_.back().header.command, command::kServerData) << log_.back();
    EXPECT_EQ(sent_.back().header.sessionId, kSessionB);
    EXPECT_EQ(server().sessionCount(), 1u);

    std::map<std::uint16_t, int> echoes;                      // distinct packets, by block
    std::map<std::uint32_t, std::set<std::uint16_t>> replies; // numbers, by session
    // insert() reports whether the pair is new, so a resent echo is counted once, while a block
    // echoed again under another number is counted twice and fails the check below.
    std::set<std::pair<std::uint32_t, std::uint16_t>> echoPackets; // resends share a number
    for (const Sent& s : sent_) {
        if (s.header.command == command::kLoginReply) replies[s.header.sessionId].insert(s.header.seq);
        if (s.header.command == command::kServerData &&
            echoPackets.insert({s.header.sessionId, s.header.seq}).second)
            ++echoes[readU16(s.body.data())];
    }
    for (const auto& [block, count] : echoes) EXPECT_EQ(count, 1) << "block " << block << " echoed again";
    for (const auto& [session, numbers] : replies)
        EXPECT_EQ(numbers.size(), 1u) << "session " << session << " answered under new numbers";
}

// In the first four orderings a copy of A's login arrives after B's and must change nothing,
// whether A was replaced, logged out or expired. In the last, B's reply was given up before any
// data, so the copy must still lead to a served session, but with the reply under its old number.
INSTANTIATE_TEST_SUITE_P(
    Orderings, LateLoginCopies,
    ::testing::Values(
        LoginOrdering{"older_login_copy_after_the_newer_login",
                      {loginA, {LoginStep::AckReply, kSessionA, 0, 0}, {LoginStep::Data, kSessionA, 301, 1},
                       loginB, {LoginStep::AckReply, kSessionB, 0, 0}, {LoginStep::Data, kSessionB, 901, 2},
                       loginA, {LoginStep::Data, kSessionA, 301, 1}}},
        LoginOrdering{"older_login_copy_after_a_logout_and_the_newer_login",
                      {loginA, {LoginStep::AckReply, kSessionA, 0, 0}, {LoginStep::Data, kSessionA, 301, 1},
                       {LoginStep::Logout, kSessionA, 302, 0}, loginB, loginA,
                       {LoginStep::Data, kSessionA, 301, 1}}},
        LoginOrdering{"older_login_copy_after_its_session_expired_and_the_newer_login",
                      {loginA, {LoginStep::AckReply, kSessionA, 0, 0}, {LoginStep::Data, kSessionA, 301, 1},
                       {LoginStep::Silence, 0, 0, 0}, loginB, loginA,
                       {LoginStep::Data, kSessionA, 301, 1}}},
        LoginOrdering{"newer_login_copy_after_its_data_and_an_older_copy",
                      {loginA, loginB, {LoginStep::AckReply, kSessionB, 0, 0}, {LoginStep::Data, kSessionB, 901, 2},
                       loginA, loginB, {LoginStep::Data, kSessionB, 901, 2}}},
        LoginOrdering{"duplicate_of_the_current_login_before_any_data_after_its_reply_was_given_up",
                      {loginB, {LoginStep::GiveUp, 0, 0, 0}, loginB}}),
    [](const ::testing::TestParamInfo<LoginOrdering>& param) { return std::string(param.param.what); });

TEST_F(ServerEngineTest, EndedSessionsAreRememberedWithinTheirBounds) {
    // One address: the last kEndedPerAddress sessions it ended, the ring wrapped once.
    const std::uint32_t logins = ServerEngine::kEndedPerAddress + 2;
    // Each login replaces the session before it, so the ids 1 to logins - 1 have ended and the
    // last is live. That is one more than the ring holds, so id 1 has been overwritten and ids 2
    // to logins - 1 are still known.
    for (std::uint32_t id = 1; id <= logins; ++id) login(alice_, static_cast<std::uint16_t>(100 * id), id);
    const std::size_t before = sent_.size();
    for (std::uint32_t id = 2; id < logins; ++id) login(alice_, static_cast<std::uint16_t>(100 * id), id);
    EXPECT_EQ(sent_.size(), before) << "a copy of every session ended lately goes unanswered";
    EXPECT_EQ(server().stats().staleLogins, logins - 2);
    EXPECT_EQ(log_.back(), "stale-login 127.0.0.1:5000 session " + std::to_string(logins - 1) + " seq " +
                               std::to_string(100 * (logins - 1)) + ": a session this address has ended");
    login(alice_, 100, 1); // further back than the ring reaches: a login again
    EXPECT_EQ(sent_.back().header.command, command::kLoginReply);
    EXPECT_EQ(sent_.back().header.sessionId, 1u);

    // Addresses: at most maxClients, the one that ended a session longest ago forgotten first.
    server_.reset();
    // maxClients also bounds how many addresses are remembered. With room for two, Carol's logout
    // pushes out Alice, whose session ended first.
    config_.maxClients = 2;
    Endpoint carol = alice_;
    carol.port = 5002;
    for (const Endpoint* who : {&alice_, &bob_, &carol}) {
        // All three use the same session id and number, so the different answers below show that
        // ended sessions are remembered by endpoint and not by id alone.
        login(*who, 10, 0x100);
        headerOnly(*who, command::kLogout, 11, 0x100);
    }
    EXPECT_EQ(server().endedAddresses(), 2u);
    const std::size_t answered = sent_.size();
    login(carol, 10, 0x100);
    login(bob_, 10, 0x100);
    EXPECT_EQ(sent_.size(), answered) << "bob's and carol's ended sessions are remembered";
    login(alice_, 10, 0x100);
    EXPECT_EQ(sent_.back().header.command, command::kLoginReply) << "alice's was forgotten";
    EXPECT_EQ(sent_.back().to.port, alice_.port);
}

TEST(FollowingSeq, SkipsZeroWhenTheCounterWraps) {
    EXPECT_EQ(followingSeq(1), 2);
    EXPECT_EQ(followingSeq(65534), 65535);
    // The counter goes from 65535 straight to 1, because 0 is kept for packets that want no
    // acknowledgement.
    EXPECT_EQ(followingSeq(65535), 1);
}

TEST(RecentNumbers, KnowsCopiesWithinItsSpanAcrossTheWrapAndRefusesOlderOnes) {
    using Verdict = RecentNumbers::Verdict;
    constexpr std::uint16_t kSpan = RecentNumbers::kSpan;
    struct Case {
        const char* what;
        std::vector<std::uint16_t> marked;
        std::uint16_t asked;
        Verdict verdict;
    };
    // What counts is the distance back from the highest number marked, taken modulo 65536: with 3
    // the highest, 65535 is 4 back. A distance up to kSpan - 1 is remembered and kSpan or more is
    // TooOld. In the case of the reused slot, 10 and 10 + kSpan are one span apart, so a jump must
    // clear the old marks or the second would pass for a copy.
    const Case cases[] = {
        {"nothing seen yet", {}, 5, Verdict::New},
        {"the same number", {5}, 5, Verdict::Copy},
        {"a later one", {5}, 6, Verdict::New},
        {"a gap below the highest", {5, 7}, 6, Verdict::New},
        {"seen below the highest", {5, 7}, 5, Verdict::Copy},
        {"the oldest the span reaches", {100, static_cast<std::uint16_t>(100 + kSpan - 1)}, 100, Verdict::Copy},
        {"one further back", {100, static_cast<std::uint16_t>(100 + kSpan)}, 100, Verdict::TooOld},
        {"across the wrap, a copy", {65534, 65535, 0, 3}, 65535, Verdict::Copy},
        {"across the wrap, a gap", {65533, 2}, 65534, Verdict::New},
        {"a slot reused after a jump", {10, static_cast<std::uint16_t>(10 + kSpan + 5)},
         static_cast<std::uint16_t>(10 + kSpan), Verdict::New},
        {"a jump past the whole span forgets", {10, 20, 5000}, 4000, Verdict::New},
    };
    // Each case marks its numbers in order on a fresh object and then asks about one. Client
    // numbers may include 0 here, unlike the server's own.
    for (const Case& c : cases) {
        RecentNumbers recent;
        for (const std::uint16_t n : c.marked) recent.mark(n);
        EXPECT_EQ(recent.classify(c.asked), c.verdict) << c.what;
    }
}

} // namespace
} // namespace kestrune::server
