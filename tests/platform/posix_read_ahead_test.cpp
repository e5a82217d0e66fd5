// The POSIX message loop reads datagrams ahead of the handlers. What a handler receives must be
// exactly what the system would have handed it: every datagram once, in order, whole, from its
// sender; too long for the buffer is a failure that consumes it; nothing of a closed socket
// reaches a later one; and nothing is left held where a host's own poll cannot see it. Each case
// runs with the socket alone on its thread (read without a poll) and beside another socket.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <poll.h>
#include <thread>
#include <vector>

#include "kestrune/message_loop.h"
#include "platform/platform.h"
#include "support/udp_peer.h"

namespace platform = kestrune::platform;

namespace {

std::vector<std::uint8_t> pattern(std::size_t length, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + seed);
    return bytes;
}

struct Received {
    int length;
    int error;
    std::vector<std::uint8_t> bytes;
    platform::SocketAddress from;
};

// Receives `perNotification` datagrams per read notification (0: until the receive fails) into a
// buffer of the given capacity, and keeps every result.
class Reader : public platform::AsyncSocket {
public:
    Reader(std::size_t capacity, int perNotification)
        : buffer_(capacity), perNotification_(perNotification) {}
    bool open() { return create(0, platform::kSocketTypeDatagram, platform::kEventRead, "127.0.0.1"); }
    platform::SocketAddress address() const { return loopbackAddress(platform::localPort(handle())); }

    std::vector<Received> results;
    int notifications = 0;
    std::function<void()> afterRead;

protected:
    void onReceive(int) override {
        ++notifications;
        for (int n = 0; perNotification_ == 0 || n < perNotification_; ++n) {
            platform::SocketAddress from;
            const int length = platform::receiveFrom(handle(), buffer_.data(), buffer_.size(), &from);
            const int error = length < 0 ? platform::lastSocketError() : 0;
            if (length < 0 && perNotification_ == 0) break;
            Received r{length, error, {}, from};
            if (length > 0) r.bytes.assign(buffer_.begin(), buffer_.begin() + length);
            results.push_back(r);
        }
        if (afterRead) {
            const auto hook = afterRead; // may destroy this object
            hook();
        }
    }

private:
    std::vector<std::uint8_t> buffer_;
    int perNotification_;
};

// A socket that only sends: it selects no event, so the loop does not watch it.
class Sender : public platform::AsyncSocket {
public:
    Sender() { create(0, platform::kSocketTypeDatagram, 0, "127.0.0.1"); }
    platform::SocketAddress address() const { return loopbackAddress(platform::localPort(handle())); }
    int send(const platform::SocketAddress& to, const std::vector<std::uint8_t>& bytes) {
        return platform::sendTo(handle(), bytes.data(), bytes.size(), to);
    }
};

class ReadAheadTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { startTestSockets(); }

    // The body runs on a fresh thread where the reader is the only watched socket, or here
    // beside another watched socket.
    void run(const std::function<void()>& body) {
        if (GetParam()) {
            std::thread alone(body);
            alone.join();
        } else {
            UdpPeer neighbour;
            ASSERT_TRUE(neighbour.ok());
            body();
        }
    }
};

TEST_P(ReadAheadTest, EveryDatagramArrivesOnceInOrderWholeAndFromItsSender) {
    run([] {
        Sender sender;
        Reader reader(2048, 1);
        ASSERT_TRUE(reader.open());
        const std::vector<std::size_t> lengths{1, 0, 1024, 5, 1500};
        for (std::size_t i = 0; i < lengths.size(); ++i)
            ASSERT_EQ(sender.send(reader.address(), pattern(lengths[i], static_cast<std::uint8_t>(i))),
                      static_cast<int>(lengths[i]));
        EXPECT_EQ(kestrune_dispatch(100), 5);
        ASSERT_EQ(reader.results.size(), 5u);
        for (std::size_t i = 0; i < lengths.size(); ++i) {
            EXPECT_EQ(reader.results[i].length, static_cast<int>(lengths[i]));
            EXPECT_EQ(reader.results[i].bytes, lengths[i] ? pattern(lengths[i], static_cast<std::uint8_t>(i))
                                                          : std::vector<std::uint8_t>());
            EXPECT_TRUE(reader.results[i].from.sameEndpoint(sender.address()));
        }
        EXPECT_EQ(kestrune_dispatch(0), 0);
    });
}

TEST_P(ReadAheadTest, HandlerThatTakesEverythingIsNotifiedOnce) {
    run([] {
        Sender sender;
        Reader reader(2048, 0);
        ASSERT_TRUE(reader.open());
        for (std::uint8_t i = 0; i < 4; ++i) ASSERT_EQ(sender.send(reader.address(), pattern(9, i)), 9);
        EXPECT_EQ(kestrune_dispatch(100), 1);
        ASSERT_EQ(reader.results.size(), 4u);
        for (std::uint8_t i = 0; i < 4; ++i) EXPECT_EQ(reader.results[i].bytes, pattern(9, i));
    });
}

TEST_P(ReadAheadTest, DatagramTooLongForTheBufferFailsAndIsConsumed) {
    run([] {
        Sender sender;
        Reader reader(1024, 1);
        ASSERT_TRUE(reader.open());
        ASSERT_EQ(sender.send(reader.address(), pattern(1025, 1)), 1025);
        ASSERT_EQ(sender.send(reader.address(), pattern(1024, 2)), 1024);
        EXPECT_EQ(kestrune_dispatch(100), 2);
        ASSERT_EQ(reader.results.size(), 2u);
        EXPECT_EQ(reader.results[0].length, -1);
        EXPECT_EQ(reader.results[0].error, messageTooLongCode());
        EXPECT_EQ(reader.results[1].bytes, pattern(1024, 2));
    });
}

TEST_P(ReadAheadTest, NothingOfAClosedSocketReachesTheNextOne) {
    run([] {
        Sender sender;
        auto first = std::make_unique<Reader>(2048, 1);
        ASSERT_TRUE(first->open());
        for (std::uint8_t i = 0; i < 3; ++i) ASSERT_EQ(sender.send(first->address(), pattern(7, i)), 7);
        first->afterRead = [&first] { first.reset(); }; // closes with datagrams still waiting
        EXPECT_EQ(kestrune_dispatch(100), 1);
        // The system hands out the lowest free descriptor: the next socket most likely has the
        // same number as the closed one.
        Reader second(2048, 1);
        ASSERT_TRUE(second.open());
        EXPECT_EQ(kestrune_dispatch(0), 0);
        std::uint8_t buffer[64];
        EXPECT_EQ(platform::receiveFrom(second.handle(), buffer, sizeof buffer, nullptr), -1);
        EXPECT_TRUE(isWouldBlock(platform::lastSocketError()));
    });
}

// A host that polls the descriptors itself must still see what one dispatch left over.
TEST_P(ReadAheadTest, FloodBeyondTheCapStaysVisibleToTheHostsPoll) {
    run([] {
        Sender sender;
        Reader reader(2048, 1);
        ASSERT_TRUE(reader.open());
        constexpr int kSent = 65; // one more than a dispatch takes
        for (int i = 0; i < kSent; ++i)
            ASSERT_EQ(sender.send(reader.address(), pattern(3, static_cast<std::uint8_t>(i))), 3);
        const int first = kestrune_dispatch(0);
        EXPECT_GE(first, 1);
        EXPECT_LT(first, kSent); // capped
        pollfd probe{reader.handle(), POLLIN, 0};
        EXPECT_EQ(::poll(&probe, 1, 0), 1);
        int total = first;
        for (int round = 0; round < 10 && total < kSent; ++round) total += kestrune_dispatch(0);
        EXPECT_EQ(total, kSent);
        ASSERT_EQ(reader.results.size(), static_cast<std::size_t>(kSent));
        for (int i = 0; i < kSent; ++i)
            EXPECT_EQ(reader.results[static_cast<std::size_t>(i)].bytes, pattern(3, static_cast<std::uint8_t>(i)));
    });
}

INSTANTIATE_TEST_SUITE_P(Paths, ReadAheadTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? std::string("alone_on_its_thread")
                                               : std::string("beside_another_socket");
                         });

} // namespace

#endif
