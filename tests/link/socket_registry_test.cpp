// The registry of socket objects by handle and the three operations that fill and empty it.
#include <gtest/gtest.h>

#include <vector>

#include "platform/platform.h"
#include "platform/testing.h"
#include "link/my_socket.h"
#include "link/socket_registry.h"
#include "support/text_capture.h"
#include "support/udp_peer.h"

using namespace kestrune; // the library's internals under test


namespace {

// What the handle held before anything in this program could set it.
const std::int32_t handleAtLoad = socketHandle;

// Receives one datagram per read notification from the handle it is given, as a session does.
class ReadingListener final : public SocketListener {
public:
    std::int32_t handle = -1;
    int reads = 0;
    std::vector<std::vector<std::uint8_t>> datagrams;
    bool onSocketRead() override {
        ++reads;
        std::uint8_t buffer[1024];
        const int length = platform::receiveFrom(handle, buffer, sizeof buffer, nullptr);
        if (length >= 0) datagrams.emplace_back(buffer, buffer + length);
        return true;
    }
};

class SocketRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        startTestSockets();
        releaseAllSockets();
        savedHandle_ = socketHandle;
    }
    void TearDown() override {
        releaseAllSockets();
        platform::clearFaults();
        socketHandle = savedHandle_;
    }

    static platform::AsyncSocket* registered(std::int32_t handle) {
        platform::AsyncSocket* socket = nullptr;
        return socketRegistry().lookup(handle, &socket) ? socket : nullptr;
    }
    // True when the port can be bound again, that is, when no socket holds it any more.
    static bool portIsFree(std::uint16_t port) {
        platform::AsyncSocket probe;
        return probe.create(port, platform::kSocketTypeDatagram, 0, nullptr);
    }

    TextCapture boxes{TextCapture::Channel::MessageBox};
    ReadingListener listener;
    UdpPeer peer;

private:
    std::int32_t savedHandle_ = -1;
};

} // namespace

TEST_F(SocketRegistryTest, HandleIsMinusOneAtLoad) { EXPECT_EQ(handleAtLoad, -1); }

TEST_F(SocketRegistryTest, CreatedSocketIsRegisteredUnderItsHandle) {
    const std::int32_t handle = createSocket(&listener);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(socketRegistry().size(), 1u);
    platform::AsyncSocket* socket = registered(handle);
    ASSERT_NE(socket, nullptr);
    EXPECT_EQ(socket->handle(), handle);
    EXPECT_EQ(static_cast<CMySocket*>(socket)->listener, &listener);
    EXPECT_NE(platform::localPort(handle), 0);
    EXPECT_TRUE(boxes.texts.empty());
}

TEST_F(SocketRegistryTest, DatagramReachesTheListenerThroughDispatch) {
    listener.handle = createSocket(&listener);
    ASSERT_GE(listener.handle, 0);
    const std::vector<std::uint8_t> bytes{0, 1, 2, 250, 251};
    // The socket listens on every local address, the loopback one included.
    ASSERT_EQ(peer.send(loopbackAddress(platform::localPort(listener.handle)), bytes), 5);
    EXPECT_EQ(listener.reads, 0); // nothing before the thread dispatches

    ASSERT_TRUE(pumpUntil([&] { return listener.reads == 1; }));
    ASSERT_EQ(listener.datagrams.size(), 1u);
    EXPECT_EQ(listener.datagrams[0], bytes);
}

TEST_F(SocketRegistryTest, ReleaseRemovesAndClosesButTheHandleKeepsItsValue) {
    socketHandle = createSocket(&listener);
    listener.handle = socketHandle;
    const std::int32_t created = socketHandle;
    const std::uint16_t port = platform::localPort(socketHandle);
    ASSERT_NE(port, 0);

    releaseSocket(socketHandle);
    EXPECT_EQ(socketRegistry().size(), 0u);
    EXPECT_EQ(socketHandle, created);

    peer.send(loopbackAddress(port), std::vector<std::uint8_t>{1});
    EXPECT_FALSE(pumpUntil([&] { return listener.reads > 0; }, 5));
    EXPECT_TRUE(portIsFree(port));
}

TEST_F(SocketRegistryTest, ReleaseOfAnUnknownHandleChangesNothing) {
    const std::int32_t handle = createSocket(&listener);
    ASSERT_GE(handle, 0);
    releaseSocket(handle + 1000);
    releaseSocket(-1);
    EXPECT_EQ(socketRegistry().size(), 1u);
    EXPECT_NE(registered(handle), nullptr);
}

TEST_F(SocketRegistryTest, FailedCreationIsShownAndRegisteredUnderMinusOne) {
    platform::injectFault(platform::Fault::SocketCreate, 10047);
    const std::int32_t handle = createSocket(&listener);
    EXPECT_EQ(handle, -1);
    EXPECT_EQ(boxes.texts, std::vector<std::string>{"nCode: 10047"});

    platform::AsyncSocket* socket = registered(-1);
    ASSERT_NE(socket, nullptr);
    EXPECT_EQ(socket->handle(), platform::kNoSocket);

    releaseSocket(-1); // passes over a negative handle
    EXPECT_EQ(registered(-1), socket);

    releaseAllSockets(); // deletes it (the leak checker of the sanitizer build sees to that)
    EXPECT_EQ(socketRegistry().size(), 0u);
}

TEST_F(SocketRegistryTest, RepeatedFailedCreationKeepsOneObjectUnderMinusOne) {
    // The second object replaces the first under -1; the first, reachable from nowhere else, is
    // deleted rather than leaked.
    platform::injectFault(platform::Fault::SocketCreate, 10055);
    EXPECT_EQ(createSocket(&listener), -1);
    EXPECT_EQ(createSocket(&listener), -1);
    EXPECT_EQ(boxes.texts, (std::vector<std::string>{"nCode: 10055", "nCode: 10055"}));
    EXPECT_EQ(socketRegistry().size(), 1u);
}

TEST_F(SocketRegistryTest, ReleaseAllDeletesEverySocketAndEmptiesTheRegistry) {
    ReadingListener other;
    const std::int32_t first = createSocket(&listener);
    const std::int32_t second = createSocket(&other);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    const std::uint16_t firstPort = platform::localPort(first);
    const std::uint16_t secondPort = platform::localPort(second);
    platform::injectFault(platform::Fault::SocketCreate, 10047);
    EXPECT_EQ(createSocket(&listener), -1);
    platform::clearFaults();
    socketRegistry().set(77, nullptr); // null entries are passed over
    EXPECT_EQ(socketRegistry().size(), 4u);

    releaseAllSockets();
    EXPECT_EQ(socketRegistry().size(), 0u);
    EXPECT_TRUE(portIsFree(firstPort));
    EXPECT_TRUE(portIsFree(secondPort));
}

TEST_F(SocketRegistryTest, ReleaseAllOnAnEmptyRegistryDoesNothing) {
    releaseAllSockets();
    EXPECT_EQ(socketRegistry().size(), 0u);
    EXPECT_TRUE(boxes.texts.empty());
}

TEST_F(SocketRegistryTest, ReleaseOfANullEntryRemovesIt) {
    socketRegistry().set(77, nullptr);
    releaseSocket(77);
    EXPECT_EQ(socketRegistry().size(), 0u);
}
