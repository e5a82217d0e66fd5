// Login on a real loopback socket: the datagram byte for byte, the reply and its acknowledgement,
// fresh sessions on every login, and addresses that must never receive the key.
#include <cstring>

#include "loopback_fixture.h"

#include "cipher/payload_cipher.h"
#include "link/qor_link.h"
#include "platform/platform.h"
#include "transport/server_session.h"

using namespace kestrune; // the library's internals under test

namespace e2e {
namespace {

using Login = LoopbackTest;

TEST_F(Login, DatagramCarriesHeaderKeyAndConstantFieldsByteForByte) {
    const std::uint16_t seq = loginSeen();
    const ReceivedDatagram& d = server.received().back();
    // A 20-byte header and a 20-byte body.
    ASSERT_EQ(d.bytes.size(), 40u);
    const PacketHeader h = lastHeader();
    EXPECT_EQ(h.version, 1);
    EXPECT_EQ(h.reserved, 0u);
    EXPECT_GE(h.sessionId, 1u);
    EXPECT_GE(seq, 1);
    // The range is that of a 14-bit value plus one: 0 gives 1, and 0x3fff gives 16384. The number
    // is therefore never zero.
    EXPECT_LE(seq, 16384);
    EXPECT_EQ(h.ack, 0);
    EXPECT_EQ(h.command, 2);
    EXPECT_EQ(h.userId, kUserId);
    const std::vector<std::uint8_t> body = TestServer::bodyOf(d);
    // The body is 00 08, the eight key bytes as they are, unencrypted, and ten constant bytes: 2 +
    // 8 + 10 = 20.
    const std::vector<std::uint8_t> expected = {0x00, 0x08, 0x13, 0x34, 0x57, 0x79, 0x9b, 0xbc,
                                                0xdf, 0xf1, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
                                                0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(body, expected);
}

TEST_F(Login, ReplyReachesTheHostBeforeItIsAcknowledged) {
    const std::uint16_t loginSeq = loginSeen();
    // A value the callback would not leave behind: if it never ran, the comparison with -1 below
    // fails instead of passing by accident.
    int waitingDuringCallback = -2;
    host->insideCallback = [&] {
        // Inside the callback the acknowledgement must not have been sent yet.
        std::uint8_t buffer[64];
        kestrune::platform::SocketAddress from;
        // Reads the server's socket directly, past the server's own list. The login has been taken
        // from it already, so -1 means nothing is waiting; an acknowledgement sent too early would
        // be found here.
        waitingDuringCallback =
            kestrune::platform::receiveFrom(server.handle(), buffer, sizeof buffer, &from);
    };
    server.sendLoginReply(300, loginSeq, 7);
    ASSERT_TRUE(server.waitForDatagrams(2));
    EXPECT_EQ(host->loginReplies, std::vector<std::uint16_t>{7});
    EXPECT_EQ(waitingDuringCallback, -1);
    const ReceivedDatagram& ackDatagram = server.received().back();
    ASSERT_EQ(ackDatagram.bytes.size(), 20u);
    const PacketHeader ack = lastHeader();
    EXPECT_EQ(ack.command, 1);
    // An acknowledgement carries the number it confirms in seq, here the reply's 300, and leaves
    // ack at 0.
    EXPECT_EQ(ack.seq, 300);
    EXPECT_EQ(ack.ack, 0);
    EXPECT_EQ(ack.userId, kUserId);
    EXPECT_NE(out.text().find("packet " + std::to_string(loginSeq) + " is ACKed\n"),
              std::string::npos);
}

TEST_F(Login, AcknowledgedLoginIsNeverResent) {
    loggedIn();
    const std::size_t before = server.received().size();
    // Forty seconds of sweeps go past both resends and the give-up at 30, so a login still in the
    // queue would have shown itself.
    for (int i = 0; i < 4; ++i) {
        clock.advanceSeconds(10);
        host->UDP_CheckSendQueue();
    }
    server.settle();
    EXPECT_EQ(server.received().size(), before);
}

TEST_F(Login, EmptyReplyBodyGivesCodeZero) {
    const std::uint16_t loginSeq = loginSeen();
    // A reply without a body still counts as a reply: the host is told code 0 and the
    // acknowledgement goes out.
    server.send(301, loginSeq, command::kLoginReply, {});
    ASSERT_TRUE(server.waitForDatagrams(2));
    EXPECT_EQ(host->loginReplies, std::vector<std::uint16_t>{0});
}

TEST_F(Login, SecondLoginStartsAfreshAndRefusesRepliesToTheFirst) {
    const std::uint16_t firstSeq = loginSeen();
    const std::uint32_t firstId = lastHeader().sessionId;
    const std::uint16_t secondSeq = loginSeen();
    const std::uint32_t secondId = lastHeader().sessionId;
    (void)secondSeq;
    // The first login left the queue unsent: only the second is ever resent.
    clock.advanceSeconds(10);
    host->UDP_CheckSendQueue();
    // Two logins and one resend make three; a first login left in the queue would have been resent
    // as well.
    ASSERT_TRUE(server.waitForDatagrams(3));
    EXPECT_EQ(lastHeader().sessionId, secondId);
    EXPECT_EQ(server.withCommand(command::kLogin).size(), 3u);

    // Session ids are random. Should both logins draw the same one, a reply to the first would
    // belong to the second too, and there would be no refusal to check.
    if (firstId != secondId) {
        const std::size_t before = server.received().size();
        server.send(400, firstSeq, command::kLoginReply, {1}, firstId);
        server.settle();
        EXPECT_TRUE(host->loginReplies.empty());
        EXPECT_EQ(server.received().size(), before); // no acknowledgement
        EXPECT_NE(out.text().find("packet does not belong to this session.\n"), std::string::npos);
    }
}

// Serves the addresses that are accepted as well as those refused. The name becomes part of the
// test's name, so it must be unique within its list and hold only letters, digits and underscores.
struct BadAddress {
    const char* name;
    const char* host;
};

class LoginRefusal : public LoopbackTest, public ::testing::WithParamInterface<BadAddress> {};

// The login carries the key in clear: a text that is not an address must not turn into the
// broadcast address, and no login may go to an address that names more than one host. A refused
// login still ends the session before it: its packets are dropped unsent, and what its server
// sends afterwards is refused, as after any other login.
// The round keys of the key set last, as bytes.
std::vector<std::uint8_t> keySchedule() {
    // Sixteen rounds of 8 bytes, 128 in all, copied out because the next login overwrites the
    // cipher's state in place.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(payloadCipher().keySchedule);
    return std::vector<std::uint8_t>(bytes, bytes + 16 * 8);
}

TEST_P(LoginRefusal, EndsTheOldSessionAndSendsNothing) {
    const std::uint16_t loginSeq = loggedIn();
    send(pattern(4));
    ASSERT_TRUE(server.waitForDatagrams(3));
    // The pointer is read again after the refused login, so that login must renew this same
    // session object, not replace it. The id and the round keys are copied first, to have
    // something to compare with.
    ServerSession* session = currentServerSession();
    ASSERT_NE(session, nullptr);
    const std::uint32_t oldId = session->sessionId;
    const std::vector<std::uint8_t> oldSchedule = keySchedule();
    err.clear();

    // Key and user differ from the first login's, so the checks below can tell that the refused
    // login took them over before it was turned down.
    const std::uint8_t otherKey[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    host->login(GetParam().host, server.port(), kUserId + 1, otherKey);
    EXPECT_NE(err.text().find("login not sent"), std::string::npos);
    EXPECT_TRUE(session->sendQueue.empty());
    EXPECT_NE(session->sessionId, oldId);
    EXPECT_EQ(session->userId, kUserId + 1);
    EXPECT_NE(keySchedule(), oldSchedule);

    // The old server is no longer heard, nothing is resent, and nothing goes anywhere.
    server.sendData(101, loginSeq, 1, 2, {7});
    server.settle();
    EXPECT_TRUE(host->data.empty());
    // Ten seconds would bring a resend of the data packet, had it stayed in the queue. The
    // keep-alive must not leave either, so the count stays at login, acknowledgement and data.
    clock.advanceSeconds(10);
    host->UDP_CheckSendQueue();
    host->UDP_SendKeepActive();
    server.settle();
    EXPECT_EQ(server.received().size(), 3u);

    // A good login afterwards works.
    login();
    ASSERT_TRUE(server.waitForDatagrams(4));
    EXPECT_EQ(lastHeader().command, command::kLogin);
}

TEST_F(Login, WithoutAKeyEndsTheOldSessionAndSendsNothing) {
    loggedIn();
    send(pattern(4));
    ASSERT_TRUE(server.waitForDatagrams(3));
    const std::uint32_t oldId = currentServerSession()->sessionId;
    char hostText[] = "127.0.0.1";
    // The address and port are the live server's, so the missing key alone stops this login, and
    // anything sent would arrive.
    host->UDP_Login(hostText, server.port(), kUserId, nullptr);
    EXPECT_NE(err.text().find("login not sent: no key was given"), std::string::npos);
    EXPECT_TRUE(currentServerSession()->sendQueue.empty());
    EXPECT_NE(currentServerSession()->sessionId, oldId);
    // No round key of the session before may remain for later payloads.
    EXPECT_EQ(keySchedule(), std::vector<std::uint8_t>(16 * 8, 0));
    server.settle();
    EXPECT_EQ(server.received().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Addresses, LoginRefusal,
                         ::testing::Values(BadAddress{"name", "localhost"},
                                           BadAddress{"empty", ""},
                                           BadAddress{"out_of_range", "127.0.0.256"},
                                           BadAddress{"trailing_text", "127.0.0.1x"},
                                           BadAddress{"octal_digit_out_of_range", "127.0.0.08"},
                                           BadAddress{"this_network", "0.0.0.0"},
                                           BadAddress{"this_network_host", "0.1.2.3"},
                                           BadAddress{"multicast_first", "224.0.0.1"},
                                           BadAddress{"multicast_last", "239.255.255.255"},
                                           BadAddress{"multicast_in_hex", "0xe0000001"},
                                           BadAddress{"reserved", "240.0.0.1"},
                                           BadAddress{"broadcast", "255.255.255.255"},
                                           BadAddress{"broadcast_in_one_part", "4294967295"}),
                         [](const auto& param) { return std::string(param.param.name); });

class LoginAddressForm : public LoopbackTest, public ::testing::WithParamInterface<BadAddress> {};

// Every form the system's own address reader takes reaches the same server.
TEST_P(LoginAddressForm, ReachesTheServer) {
    login(GetParam().host);
    ASSERT_TRUE(server.waitForDatagrams(1));
    EXPECT_EQ(lastHeader().command, command::kLogin);
}

INSTANTIATE_TEST_SUITE_P(Forms, LoginAddressForm,
                         ::testing::Values(BadAddress{"two_parts", "127.1"},
                                           BadAddress{"three_parts", "127.0.1"},
                                           BadAddress{"one_number", "2130706433"},
                                           BadAddress{"hex", "0x7f.0.0.0x1"},
                                           BadAddress{"octal", "0177.0.0.01"},
                                           BadAddress{"blank_after", "127.0.0.1 "}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(Login, PortAboveSixteenBitsUsesItsLowBits) {
    char hostText[] = "127.0.0.1";
    char key[8];
    std::memcpy(key, kKey, 8);
    // With the server on port 50000 this passes 115536, whose low sixteen bits are 50000 again.
    host->UDP_Login(hostText, 0x10000u + server.port(), kUserId, key);
    ASSERT_TRUE(server.waitForDatagrams(1));
    EXPECT_EQ(lastHeader().command, command::kLogin);
}

TEST_F(Login, KeyNeverAppearsInAnyTextChannel) {
    const std::uint16_t loginSeq = loggedIn();
    (void)loginSeq;
    send(pattern(10));
    host->UDP_SendKeepActive();
    // Data, a keep-alive, overdue sweeps and a logout come first, so that the search covers the
    // lines these paths write.
    clock.advanceSeconds(30);
    for (int i = 0; i < 4; ++i) host->UDP_CheckSendQueue();
    host->UDP_Logout();
    server.settle();
    std::string all = out.text() + err.text();
    for (const std::string& t : debug.texts) all += t;
    // The length is given because the key is plain bytes with no terminator. This finds the key
    // written out raw, while the forms below find it as hex in either case or as a spaced dump.
    const std::string raw(reinterpret_cast<const char*>(kKey), 8);
    for (const char* form : {"133457799bbcdff1", "133457799BBCDFF1", "13 34 57 79"})
        EXPECT_EQ(all.find(form), std::string::npos) << form;
    EXPECT_EQ(all.find(raw), std::string::npos);
}

} // namespace
} // namespace e2e
