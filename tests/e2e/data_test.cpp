// Data both ways on a real loopback socket: what goes on the wire (decrypted with a standard DES),
// the size limit, and how server data reaches the host.
#include "loopback_fixture.h"

#include <string>

#include "cipher/payload_cipher.h"

using namespace kestrune; // the library's internals under test

namespace e2e {
namespace {

// The parameter is the length of the data block in bytes, without the codes and the length field
// that go before it.
class SendData : public LoopbackTest, public ::testing::WithParamInterface<std::size_t> {};

// The body holds six bytes before the block: two codes and a length of two bytes each. A block of
// 3 bytes therefore makes 9 bytes, which the zero fill brings to 16.
TEST_P(SendData, BodyIsCodesLengthBlockAndZeroFillEncrypted) {
    loggedIn();
    const std::vector<std::uint8_t> block = pattern(GetParam());
    // Counted after the login exchange, so the wait below is for exactly one more datagram, the
    // data.
    const std::size_t before = server.received().size();
    send(block, 0x1234, 0xfedc);
    ASSERT_TRUE(server.waitForDatagrams(before + 1));
    const ReceivedDatagram& d = server.received().back();
    const std::vector<std::uint8_t> plain = expectedDataBody(0x1234, 0xfedc, block);
    ASSERT_EQ(d.bytes.size(), kHeaderSize + plain.size());
    EXPECT_EQ(lastHeader().command, command::kData);
    EXPECT_EQ(lastHeader().userId, kUserId);
    // Both sides go through a helper because the build decides which one does the work: with
    // OpenSSL the received body is decrypted, without it the expected body is encrypted.
    EXPECT_EQ(decryptBody(TestServer::bodyOf(d)), encryptForComparison(plain));
}

// With the six bytes in front, 0 and 1 are filled to 8, 2 is exactly 8, 3 needs a second block,
// 993 gives 999 and one byte of fill, and 994 gives 1000 with no fill at all.
INSTANTIATE_TEST_SUITE_P(BlockSizes, SendData, ::testing::Values(0, 1, 2, 3, 100, 993, 994));

// 20 bytes of header, 6 of codes and length and 994 of block make 1020. The body is 1000 bytes,
// 125 whole cipher blocks, so nothing is added.
TEST_F(LoopbackTest, LargestBlockMakesA1020ByteDatagram) {
    loggedIn();
    send(pattern(994));
    ASSERT_TRUE(server.waitForDatagrams(3));
    EXPECT_EQ(server.received().back().bytes.size(), 1020u);
}

// The parameter is a block length above 994, the largest that can be sent.
class OversizeData : public LoopbackTest, public ::testing::WithParamInterface<std::size_t> {};

// Blocks that cannot be filled to whole cipher blocks inside one datagram are refused before a
// packet is made: nothing is sent and no sequence number is taken.
TEST_P(OversizeData, IsRefusedWithoutTakingASequenceNumber) {
    // The number of the login is the base for the check at the end: the acknowledgement sent after
    // it takes no number from the same count.
    const std::uint16_t loginSeq = loggedIn();
    err.clear();
    send(pattern(GetParam()));
    // Nothing is expected to arrive, so there is no count to wait for; the server is left to
    // settle before its list is read.
    server.settle();
    EXPECT_EQ(server.received().size(), 2u); // the login and the acknowledgement of its reply
    EXPECT_NE(err.text().find("data block of " + std::to_string(GetParam()) + " bytes not sent"),
              std::string::npos);
    send(pattern(1));
    ASSERT_TRUE(server.waitForDatagrams(3));
    // The sum is an int, so the cast is needed for a login numbered 65535, whose successor is 0.
    EXPECT_EQ(lastHeader().seq, static_cast<std::uint16_t>(loginSeq + 1));
}

// 995 is the first refused length: 1001 bytes of body would be filled to 1008, and with the header
// that is 1028, past the 1024 of the buffer. 998 makes a body of 1004, which fits the buffer only
// while it is not filled. 65535 is the largest 16-bit length.
INSTANTIATE_TEST_SUITE_P(BlockSizes, OversizeData, ::testing::Values(995, 998, 999, 1004, 65535));

// Without cipher tables no data can be encrypted: it is refused, and, as oversize blocks are,
// before it takes a number, so the server sees no gap.
TEST_F(LoopbackTest, PacketsRefusedForWantOfTheCipherTakeNoSequenceNumber) {
    // The login must be complete before the tables go, so that the data block is the only thing
    // refused.
    const std::uint16_t loginSeq = loggedIn();
    freeCipher();
    err.clear();
    send(pattern(8));
    server.settle();
    EXPECT_EQ(server.received().size(), 2u); // the login and the acknowledgement of its reply
    EXPECT_NE(err.text().find("not sent"), std::string::npos);
    // The tables are built again so that the next block can go out and show which number it gets.
    ASSERT_EQ(initCipher(0), 0);
    send(pattern(1));
    ASSERT_TRUE(server.waitForDatagrams(3));
    EXPECT_EQ(lastHeader().seq, static_cast<std::uint16_t>(loginSeq + 1));
}

using ServerData = LoopbackTest;

// The callback itself reads the server's socket. An acknowledgement sent before the callback would
// already be waiting there, so -1, nothing to read, shows that it comes later. The start value -2
// tells a callback that never ran from one that found nothing.
TEST_F(ServerData, IsAcknowledgedOnlyAfterTheCallbackReturns) {
    loggedIn(100);
    int waitingDuringCallback = -2;
    host->insideCallback = [&] {
        std::uint8_t buffer[64];
        kestrune::platform::SocketAddress from;
        waitingDuringCallback =
            kestrune::platform::receiveFrom(server.handle(), buffer, sizeof buffer, &from);
    };
    server.sendData(101, 0, 1, 2, {0xaa});
    ASSERT_TRUE(server.waitForDatagrams(3));
    EXPECT_EQ(host->data.size(), 1u);
    EXPECT_EQ(waitingDuringCallback, -1);
    EXPECT_EQ(lastHeader().command, command::kAck);
    EXPECT_EQ(lastHeader().seq, 101);
}

// The login reply had number 100, so 103 comes with a gap before it. It is delivered at once and
// not held back for 101, which is still accepted when it comes later.
TEST_F(ServerData, ReachesTheHostOnceInArrivalOrder) {
    loggedIn(100);
    server.sendData(103, 0, 1, 2, {0xaa});
    server.sendData(101, 0, 3, 4, {0xbb, 0xcc});
    server.sendData(103, 0, 1, 2, {0xaa}); // a copy
    server.settle();
    ASSERT_EQ(host->data.size(), 2u);
    EXPECT_EQ(host->data[0].bytes, std::vector<std::uint8_t>{0xaa});
    EXPECT_EQ(host->data[0].code1, 1);
    EXPECT_EQ(host->data[1].bytes, (std::vector<std::uint8_t>{0xbb, 0xcc}));
    EXPECT_EQ(host->data[1].code2, 4);
    const std::vector<ReceivedDatagram> acks = server.withCommand(command::kAck);
    // The login reply's, then 103 and 101, then 103 once more for the copy (see
    // lost_acknowledgement_test.cpp): acknowledged again, not delivered again.
    ASSERT_EQ(acks.size(), 4u);
    EXPECT_EQ(TestServer::headerOf(acks[1]).seq, 103);
    EXPECT_EQ(TestServer::headerOf(acks[2]).seq, 101);
    EXPECT_EQ(TestServer::headerOf(acks[3]).seq, 103);
    EXPECT_NE(out.text().find("packet 103 is duplicated\n"), std::string::npos);
}

// The block is dropped but the packet is not: the host still gets the callback with both codes,
// and the server gets its acknowledgement. A host must test the pointer before it reads.
TEST_F(ServerData, ShortBlockGivesNullAndZeroWithTheCodes) {
    loggedIn(100);
    std::vector<std::uint8_t> body = dataBody(5, 6, {1, 2, 3});
    // Byte 5 is the low byte of the length, after two codes of two bytes each; 200 are promised
    // and 3 follow.
    body[5] = 200; // the length field now promises more than follows
    server.send(101, 0, command::kServerData, body);
    server.settle();
    ASSERT_EQ(host->data.size(), 1u);
    EXPECT_TRUE(host->data[0].null);
    EXPECT_EQ(host->data[0].length, 0);
    EXPECT_EQ(host->data[0].code1, 5);
    EXPECT_EQ(host->data[0].code2, 6);
    EXPECT_EQ(server.withCommand(command::kAck).size(), 2u);
}

// Unlike a block that is too short, an empty body gives a pointer that is not null, so a host has
// to go by the length to know whether there is data.
TEST_F(ServerData, EmptyBodyGivesZerosAndAPointer) {
    loggedIn(100);
    server.send(101, 0, command::kServerData, {});
    server.settle();
    ASSERT_EQ(host->data.size(), 1u);
    EXPECT_FALSE(host->data[0].null);
    EXPECT_EQ(host->data[0].length, 0);
    EXPECT_EQ(host->data[0].code1, 0);
    EXPECT_EQ(host->data[0].code2, 0);
    EXPECT_EQ(server.withCommand(command::kAck).size(), 2u);
}

// The length field says 2, and it bounds what the host gets; the 9 behind the block is ignored
// without refusing the packet.
TEST_F(ServerData, BytesAfterTheBlockAreNotDelivered) {
    loggedIn(100);
    std::vector<std::uint8_t> body = dataBody(5, 6, {1, 2});
    body.push_back(9);
    server.send(101, 0, command::kServerData, body);
    server.settle();
    ASSERT_EQ(host->data.size(), 1u);
    EXPECT_EQ(host->data[0].bytes, (std::vector<std::uint8_t>{1, 2}));
}

// The window starts from 100 here, yet 0 is delivered. The second acknowledgement carries 0 as
// well; the first is that of the login reply.
TEST_F(ServerData, SequenceZeroBypassesTheWindowAndIsAcknowledgedAsZero) {
    loggedIn(100);
    server.sendData(0, 0, 1, 1, {7});
    server.settle();
    ASSERT_EQ(host->data.size(), 1u);
    const std::vector<ReceivedDatagram> acks = server.withCommand(command::kAck);
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(TestServer::headerOf(acks[1]).seq, 0);
}

class UnknownCommand : public LoopbackTest, public ::testing::WithParamInterface<std::uint16_t> {};

// The one acknowledgement counted is that of the login reply. The debugger text grows by one
// because it is written on acceptance, before the command is looked at.
TEST_P(UnknownCommand, IsReportedOnStandardErrorAndNotAcknowledged) {
    loggedIn(100);
    const std::size_t debugBefore = debug.texts.size();
    server.send(101, 0, GetParam(), {1, 2, 3, 4});
    server.settle();
    EXPECT_NE(err.text().find("unknown cmd " + std::to_string(GetParam()) + "\n"),
              std::string::npos);
    EXPECT_EQ(server.withCommand(command::kAck).size(), 1u);
    EXPECT_EQ(debug.texts.size(), debugBefore + 1); // accepted by the header check all the same
    EXPECT_TRUE(host->data.empty());
}

// 65535 also shows that the command is printed as an unsigned number, not as -1.
INSTANTIATE_TEST_SUITE_P(Commands, UnknownCommand, ::testing::Values(1, 3, 5, 7, 65535));

// The new debugger text is the proof that the reply was accepted, since neither an acknowledgement
// nor a callback follows it.
TEST_F(ServerData, KeepAliveReplyIsHeardButNotAcknowledged) {
    loggedIn(100);
    const std::size_t debugBefore = debug.texts.size();
    clock.advanceMs(1234);
    server.send(101, 0, command::kKeepAliveReply, {0, 0, 0, 9});
    server.settle();
    ASSERT_EQ(debug.texts.size(), debugBefore + 1);
    EXPECT_EQ(server.withCommand(command::kAck).size(), 1u);
    EXPECT_TRUE(host->data.empty());
    EXPECT_TRUE(host->loginReplies.size() == 1);
}

TEST_F(ServerData, DebuggerTextIsGbkWithUserIdAndTick) {
    loggedIn(100);
    ASSERT_FALSE(debug.texts.empty());
    // The Chinese part is written as bytes, so the comparison does not depend on the encoding of
    // the source file. The clock is moved by hand, so the tick is still the one the library read.
    const std::string expected = "[UDP] 4242 "
                                 "\xca\xd5\xb5\xbd\xb7\xfe\xce\xf1\xc6\xf7\xd0\xc5\xcf\xa2"
                                 "\xa3\xac\xb5\xb1\xc7\xb0"
                                 "Tick: " +
                                 std::to_string(clock.tickCount());
    EXPECT_EQ(debug.texts.back(), expected);
}

// Without cipher tables no body may leave in clear, not even one of the two codes alone; packets
// without a body still go.
struct UnencryptedSend {
    const char* name;
    // A plain function pointer, so the lambdas given here cannot capture; they get the host as an
    // argument.
    void (*send)(RecordingHost& host);
    bool sent;
    // Compared only when a datagram is expected.
    std::uint16_t command;
};

// GoogleTest finds this by the type of its argument and uses it in failure messages; without it
// the struct would be shown as raw bytes.
void PrintTo(const UnencryptedSend& c, std::ostream* os) { *os << c.name; }

class WithoutCipherTables : public LoopbackTest, public ::testing::WithParamInterface<UnencryptedSend> {};

TEST_P(WithoutCipherTables, NoBodyLeavesInClear) {
    const UnencryptedSend& c = GetParam();
    // Here the server has only the login and has not answered, so the counts below are one
    // datagram, or two when the packet goes out.
    loginSeen();
    freeCipher();
    c.send(*host);
    server.settle();
    ASSERT_EQ(server.received().size(), c.sent ? 2u : 1u);
    if (c.sent) {
        EXPECT_EQ(lastHeader().command, c.command);
        EXPECT_EQ(server.received().back().bytes.size(), kHeaderSize);
    } else {
        EXPECT_NE(err.text().find("could not be encrypted"), std::string::npos) << err.text();
    }
}

// The last argument names each case by its name field. These names become part of the test names,
// so they must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Sends, WithoutCipherTables,
    ::testing::Values(
        UnencryptedSend{"empty_data",
                        [](RecordingHost& h) {
                            unsigned char block[1] = {0};
                            h.UDP_SendDataToServer(block, 0, 1, 2); // the codes are a body too
                        },
                        false, command::kData},
        UnencryptedSend{"keep_alive", [](RecordingHost& h) { h.UDP_SendKeepActive(); }, true,
                        command::kKeepAlive},
        UnencryptedSend{"logout", [](RecordingHost& h) { h.UDP_Logout(); }, true, command::kLogout}),
    [](const auto& param) { return std::string(param.param.name); });

} // namespace
} // namespace e2e
