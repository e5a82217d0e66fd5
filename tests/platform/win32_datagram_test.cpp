// Sending and receiving on Windows: Winsock's own error codes come through, and a datagram longer
// than the buffer is a failure that consumes it.
#include <gtest/gtest.h>

#include "win32_test_sockets.h"

using namespace win32_test;
namespace platform = kestrune::platform;

namespace {

class Win32Datagram : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(receiver.create(0, kDatagram, kReadEvents, "127.0.0.1"))
            << receiver.lastError();
        ASSERT_TRUE(sender.create(0, kDatagram, 0, "127.0.0.1")) << sender.lastError();
    }
    bool receive(std::size_t count) {
        return pumpUntil([&] { return receiver.lengths.size() >= count; });
    }

    RecordingSocket receiver;
    AsyncSocket sender;
};

TEST_F(Win32Datagram, OversizedDatagramFailsWithMessageSizeAndIsConsumed) {
    ASSERT_EQ(sendDatagram(sender, receiver, 1500), 1500);
    ASSERT_EQ(sendDatagram(sender, receiver, 1024), 1024);
    ASSERT_TRUE(receive(2));
    EXPECT_EQ(receiver.lengths, (std::vector<int>{-1, 1024}));
    EXPECT_EQ(receiver.errors, std::vector<int>{WSAEMSGSIZE});
}

TEST_F(Win32Datagram, SendOnNoSocketFailsWithNotASocket) {
    const std::uint8_t byte = 0;
    EXPECT_EQ(platform::sendTo(platform::kNoSocket, &byte, 1, loopback(9)), -1);
    EXPECT_EQ(platform::lastSocketError(), WSAENOTSOCK);
    std::uint8_t buffer[4];
    EXPECT_EQ(platform::receiveFrom(platform::kNoSocket, buffer, sizeof buffer, nullptr), -1);
    EXPECT_EQ(platform::lastSocketError(), WSAENOTSOCK);
}

TEST_F(Win32Datagram, PortUnreachableFromAnEarlierSendIsNoReceiveError) {
    // A port that nobody listens on any more: Windows would answer the next receive with
    // WSAECONNRESET unless the socket was told not to.
    std::uint16_t closedPort = 0;
    {
        AsyncSocket gone;
        ASSERT_TRUE(gone.create(0, kDatagram, 0, "127.0.0.1"));
        closedPort = platform::localPort(gone.handle());
    }
    const std::uint8_t bytes[4] = {9, 9, 9, 9};
    AsyncSocket& client = receiver;
    ASSERT_EQ(platform::sendTo(client.handle(), bytes, sizeof bytes, loopback(closedPort)), 4);
    ASSERT_EQ(sendDatagram(sender, receiver, 20), 20);
    ASSERT_TRUE(receive(1));
    EXPECT_EQ(receiver.lengths.front(), 20);
    EXPECT_TRUE(receiver.errors.empty());
}

TEST_F(Win32Datagram, EmptyDatagramIsReceivedAsLengthZero) {
    ASSERT_EQ(sendDatagram(sender, receiver, 0), 0);
    ASSERT_TRUE(receive(1));
    EXPECT_EQ(receiver.lengths, std::vector<int>{0});
}

} // namespace
