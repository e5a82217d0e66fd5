// The datagram socket: creation and its failures, and sending and receiving on a handle with the
// same results on every back end; above all, a datagram longer than the buffer is a failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/testing.h"
#include "support/udp_peer.h"

namespace platform = kestrune::platform;

namespace {

// Receives one datagram per read notification into a buffer of the given capacity and keeps
// what each receive returned, as the client's session does.
class OneShotReader : public platform::AsyncSocket {
public:
    explicit OneShotReader(std::size_t capacity) : buffer(capacity) {}

    struct Result {
        int length;
        int error;
        std::vector<std::uint8_t> bytes;
        platform::SocketAddress from;
    };
    std::vector<std::uint8_t> buffer;
    std::vector<Result> results;

protected:
    void onReceive(int) override {
        platform::SocketAddress from;
        const int length = platform::receiveFrom(handle(), buffer.data(), buffer.size(), &from);
        Result result{length, length < 0 ? platform::lastSocketError() : 0, {}, from};
        if (length > 0) result.bytes.assign(buffer.begin(), buffer.begin() + length);
        results.push_back(result);
    }
};

std::vector<std::uint8_t> pattern(std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return bytes;
}

class AsyncSocketTest : public ::testing::Test {
protected:
    void SetUp() override { startTestSockets(); }
    void TearDown() override { platform::clearFaults(); }

    // A reader bound to 127.0.0.1 on a port of its own.
    std::unique_ptr<OneShotReader> makeReader(std::size_t capacity) {
        auto reader = std::make_unique<OneShotReader>(capacity);
        EXPECT_TRUE(reader->create(0, platform::kSocketTypeDatagram, platform::kEventRead, "127.0.0.1"));
        return reader;
    }
    platform::SocketAddress addressOf(const platform::AsyncSocket& socket) {
        return loopbackAddress(platform::localPort(socket.handle()));
    }
};


TEST_F(AsyncSocketTest, NewObjectHoldsNoSocket) {
    platform::AsyncSocket socket;
    EXPECT_EQ(socket.handle(), platform::kNoSocket);
    EXPECT_EQ(platform::localPort(socket.handle()), 0);
}

TEST_F(AsyncSocketTest, CreateBindsThePortTheSystemPicks) {
    platform::AsyncSocket socket;
    ASSERT_TRUE(socket.create(0, platform::kSocketTypeDatagram, platform::kEventRead, "127.0.0.1"));
    EXPECT_NE(socket.handle(), platform::kNoSocket);
    EXPECT_EQ(socket.lastError(), 0);
    EXPECT_NE(platform::localPort(socket.handle()), 0);
}

TEST_F(AsyncSocketTest, CreateBindsTheRequestedPortOnEveryAddress) {
    std::uint16_t port = 0;
    {
        platform::AsyncSocket probe; // finds a free port
        ASSERT_TRUE(probe.create(0, platform::kSocketTypeDatagram, 0, nullptr));
        port = platform::localPort(probe.handle());
    }
    platform::AsyncSocket socket;
    ASSERT_TRUE(socket.create(port, platform::kSocketTypeDatagram, platform::kEventRead, nullptr));
    EXPECT_EQ(platform::localPort(socket.handle()), port);

    UdpPeer peer; // and it is reachable on the loopback address
    ASSERT_EQ(peer.send(loopbackAddress(port), pattern(5)), 5);
    std::uint8_t buffer[16];
    EXPECT_TRUE(pumpUntil([&] {
        return platform::receiveFrom(socket.handle(), buffer, sizeof buffer, nullptr) == 5;
    }));
}

TEST_F(AsyncSocketTest, FailedCreateLeavesNoSocketAndSaysWhy) {
    UdpPeer holder; // keeps a port taken
    ASSERT_TRUE(holder.ok());
    struct Case {
        const char* name;
        std::uint16_t port;
        int type;
        const char* localAddress;
    };
    const Case cases[] = {
        {"port in use", holder.port(), platform::kSocketTypeDatagram, "127.0.0.1"},
        {"not an address", 0, platform::kSocketTypeDatagram, "127.0.0.256"},
        {"not a datagram type", 0, 1, "127.0.0.1"},
    };
    for (const Case& c : cases) {
        platform::AsyncSocket socket;
        EXPECT_FALSE(socket.create(c.port, c.type, platform::kEventRead, c.localAddress)) << c.name;
        EXPECT_EQ(socket.handle(), platform::kNoSocket) << c.name;
        EXPECT_NE(socket.lastError(), 0) << c.name;
    }
}

// A second create on an object that holds a socket is refused: the object keeps the socket it has
// (a second one would leave the first open and unreachable).
TEST_F(AsyncSocketTest, CreateOnAnObjectThatHoldsASocketIsRefused) {
    auto reader = makeReader(64);
    const platform::SocketHandle first = reader->handle();
    const std::uint16_t port = platform::localPort(first);
    EXPECT_FALSE(reader->create(0, platform::kSocketTypeDatagram, platform::kEventRead, "127.0.0.1"));
    EXPECT_NE(reader->lastError(), 0);
    EXPECT_EQ(reader->handle(), first);
    EXPECT_EQ(platform::localPort(reader->handle()), port);
    UdpPeer peer;
    ASSERT_EQ(peer.send(addressOf(*reader), pattern(3)), 3);
    ASSERT_TRUE(pumpUntil([&] { return !reader->results.empty(); }));
    EXPECT_EQ(reader->results[0].bytes, pattern(3));
}

TEST_F(AsyncSocketTest, InjectedCreateFailureGivesItsCode) {
    platform::injectFault(platform::Fault::SocketCreate, 10055);
    platform::AsyncSocket socket;
    EXPECT_FALSE(socket.create(0, platform::kSocketTypeDatagram, platform::kEventRead, nullptr));
    EXPECT_EQ(socket.handle(), platform::kNoSocket);
    EXPECT_EQ(socket.lastError(), 10055);
    EXPECT_EQ(platform::lastSocketError(), 10055);

    platform::clearFaults();
    EXPECT_EQ(platform::injectedFault(platform::Fault::SocketCreate), 0);
    EXPECT_TRUE(socket.create(0, platform::kSocketTypeDatagram, platform::kEventRead, nullptr));
}

TEST_F(AsyncSocketTest, OversizedDatagramIsAFailureAndIsConsumed) {
    auto reader = makeReader(1024);
    UdpPeer peer;
    ASSERT_EQ(peer.send(addressOf(*reader), pattern(1500)), 1500);
    ASSERT_EQ(peer.send(addressOf(*reader), pattern(10)), 10);

    ASSERT_TRUE(pumpUntil([&] { return reader->results.size() >= 2; }));
    // Not 1024 bytes of a cut datagram: a failure with the message-too-long code.
    EXPECT_EQ(reader->results[0].length, -1);
    EXPECT_EQ(reader->results[0].error, messageTooLongCode());
    // The long one is gone: the next receive gets the next datagram, whole.
    EXPECT_EQ(reader->results[1].length, 10);
    EXPECT_EQ(reader->results[1].bytes, pattern(10));
}

TEST_F(AsyncSocketTest, DatagramsUpToTheCapacityArriveWhole) {
    auto reader = makeReader(1024);
    UdpPeer peer;
    const std::size_t lengths[] = {1024, 1023, 20, 1};
    for (const std::size_t length : lengths) {
        ASSERT_EQ(peer.send(addressOf(*reader), pattern(length)), static_cast<int>(length));
    }
    ASSERT_TRUE(pumpUntil([&] { return reader->results.size() >= 4; }));
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(reader->results[i].length, static_cast<int>(lengths[i]));
        EXPECT_EQ(reader->results[i].bytes, pattern(lengths[i]));
        EXPECT_TRUE(reader->results[i].from.sameEndpoint(peer.address()));
        EXPECT_EQ(reader->results[i].from.family, platform::kFamilyIpv4);
    }
}

TEST_F(AsyncSocketTest, EmptyDatagramIsReceivedAsZeroBytes) {
    auto reader = makeReader(1024);
    UdpPeer peer;
    ASSERT_EQ(peer.send(addressOf(*reader), nullptr, 0), 0);
    ASSERT_TRUE(pumpUntil([&] { return !reader->results.empty(); }));
    EXPECT_EQ(reader->results[0].length, 0);
    EXPECT_TRUE(reader->results[0].from.sameEndpoint(peer.address()));
}

// Every socket is non-blocking, also one that selects no event (and so is never watched): a
// receive with nothing waiting fails at once instead of holding the host's thread.
TEST_F(AsyncSocketTest, ReceiveWithNothingWaitingWouldBlock) {
    const unsigned masks[] = {platform::kEventRead, 0u};
    for (const unsigned mask : masks) {
        SCOPED_TRACE(mask);
        platform::AsyncSocket socket;
        ASSERT_TRUE(socket.create(0, platform::kSocketTypeDatagram, mask, "127.0.0.1"));
        std::uint8_t buffer[8];
        EXPECT_EQ(platform::receiveFrom(socket.handle(), buffer, sizeof buffer, nullptr), -1);
        EXPECT_TRUE(isWouldBlock(platform::lastSocketError())) << platform::lastSocketError();
    }
}

TEST_F(AsyncSocketTest, CallsWithoutASocketFail) {
    std::uint8_t buffer[8] = {};
    EXPECT_EQ(platform::sendTo(platform::kNoSocket, buffer, sizeof buffer, loopbackAddress(9)), -1);
    EXPECT_NE(platform::lastSocketError(), 0);
    EXPECT_EQ(platform::receiveFrom(platform::kNoSocket, buffer, sizeof buffer, nullptr), -1);
    EXPECT_NE(platform::lastSocketError(), 0);
}

TEST_F(AsyncSocketTest, SendToAnAddressOfAnotherFamilyFails) {
    UdpPeer peer;
    platform::SocketAddress unset; // family 0
    const std::uint8_t byte = 1;
    EXPECT_EQ(platform::sendTo(peer.handle(), &byte, 1, unset), -1);
    EXPECT_NE(platform::lastSocketError(), 0);
}

// receiveFrom called straight on the handle, with no message loop between: on POSIX the path that
// asks the system itself rather than the loop's read-ahead. The socket selects no event, so no
// dispatch reads it ahead.
struct DirectCase {
    const char* name;
    std::size_t capacity;
    std::size_t length;
};

void PrintTo(const DirectCase& c, std::ostream* os) { *os << c.name; }

class DirectReceive : public AsyncSocketTest, public ::testing::WithParamInterface<DirectCase> {};

TEST_P(DirectReceive, DatagramLongerThanTheBufferFailsAndIsConsumed) {
    const DirectCase& c = GetParam();
    platform::AsyncSocket socket;
    ASSERT_TRUE(socket.create(0, platform::kSocketTypeDatagram, 0, "127.0.0.1"));
    UdpPeer peer;
    ASSERT_EQ(peer.send(addressOf(socket), pattern(c.length)), static_cast<int>(c.length));
    ASSERT_EQ(peer.send(addressOf(socket), pattern(7)), 7);

    std::vector<std::uint8_t> buffer(c.capacity + 16, 0xee);
    auto receive = [&](int* error) {
        int length = -1;
        // Bounded: loopback datagrams are there at once, but nothing promises it.
        pumpUntil([&] {
            length = platform::receiveFrom(socket.handle(), buffer.data(), c.capacity, nullptr);
            *error = length < 0 ? platform::lastSocketError() : 0;
            return !(length < 0 && isWouldBlock(*error));
        });
        return length;
    };
    int error = 0;
    const int first = receive(&error);
    if (c.length > c.capacity) {
        EXPECT_EQ(first, -1) << "a cut datagram was handed over as data";
        EXPECT_EQ(error, messageTooLongCode());
    } else {
        EXPECT_EQ(first, static_cast<int>(c.length));
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + c.length, pattern(c.length).begin()));
    }
    for (std::size_t i = c.capacity; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xee) << i;
    // Either way the datagram is gone: the next receive gets the next one, whole.
    EXPECT_EQ(receive(&error), 7);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 7, pattern(7).begin()));
}

INSTANTIATE_TEST_SUITE_P(Sizes, DirectReceive,
                         ::testing::Values(DirectCase{"fits_exactly", 1024, 1024},
                                           DirectCase{"one_byte_over", 1024, 1025},
                                           DirectCase{"ethernet_sized", 1024, 1500},
                                           DirectCase{"small_buffer_fits", 16, 16},
                                           DirectCase{"small_buffer_one_over", 16, 17}),
                         [](const auto& param) { return std::string(param.param.name); });

} // namespace
