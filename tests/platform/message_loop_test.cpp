// Delivery of socket notifications: only on the creating thread, only while it dispatches, never
// to a socket that is gone, and safe when handlers make or destroy sockets meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <thread>

#include "kestrune/message_loop.h"
#include "platform/platform.h"
#include "support/udp_peer.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace platform = kestrune::platform;

namespace {

// Counts its notifications in a place that outlives it, and reads at most one datagram each.
class CountingSocket : public platform::AsyncSocket {
public:
    explicit CountingSocket(int* reads, bool readsData = true) : reads_(reads), readsData_(readsData) {}
    bool createOnLoopback(unsigned mask = platform::kEventRead) {
        return create(0, platform::kSocketTypeDatagram, mask, "127.0.0.1");
    }
    platform::SocketAddress address() const { return loopbackAddress(platform::localPort(handle())); }
    int writes = 0;
    // Run inside the read notification, after the count.
    std::function<void()> onRead;

protected:
    void onReceive(int) override {
        ++*reads_;
        if (readsData_) {
            std::uint8_t buffer[1024];
            platform::receiveFrom(handle(), buffer, sizeof buffer, nullptr);
        }
        if (onRead) {
            const auto hook = onRead; // the hook may destroy this object, and itself with it
            hook();
        }
    }
    void onSend(int) override { ++writes; }

private:
    int* reads_;
    bool readsData_;
};

const std::vector<std::uint8_t> kPing{'p', 'i', 'n', 'g'};

class MessageLoopTest : public ::testing::Test {
protected:
    void SetUp() override { startTestSockets(); }
    UdpPeer peer;
};

// Dispatches on a thread of its own, which has created no socket.
int dispatchOnAnotherThread(int rounds) {
    int delivered = 0;
    std::thread other([&] {
        for (int i = 0; i < rounds; ++i) {
            const int n = kestrune_dispatch(10);
            if (n > 0) delivered += n;
        }
    });
    other.join();
    return delivered;
}

} // namespace

TEST_F(MessageLoopTest, NotificationsComeOnlyWhenTheCreatingThreadDispatches) {
    int reads = 0;
    CountingSocket socket(&reads);
    ASSERT_TRUE(socket.createOnLoopback());

    // A first datagram shows that the path works and that loopback delivery is quick.
    ASSERT_EQ(peer.send(socket.address(), kPing), 4);
    ASSERT_TRUE(pumpUntil([&] { return reads == 1; }));

    ASSERT_EQ(peer.send(socket.address(), kPing), 4);
    EXPECT_EQ(dispatchOnAnotherThread(20), 0);
    EXPECT_EQ(reads, 1);

    EXPECT_TRUE(pumpUntil([&] { return reads == 2; }));
}

TEST_F(MessageLoopTest, NothingIsDeliveredWithoutDispatch) {
    int reads = 0;
    CountingSocket socket(&reads);
    ASSERT_TRUE(socket.createOnLoopback());
    ASSERT_EQ(peer.send(socket.address(), kPing), 4);
    ASSERT_EQ(peer.send(socket.address(), kPing), 4);
    EXPECT_EQ(reads, 0);
    EXPECT_TRUE(pumpUntil([&] { return reads == 2; }));
}

TEST_F(MessageLoopTest, DestroyedSocketGetsNothingAndItsPortIsFree) {
    int reads = 0;
    auto socket = std::make_unique<CountingSocket>(&reads);
    ASSERT_TRUE(socket->createOnLoopback());
    const std::uint16_t port = platform::localPort(socket->handle());
    ASSERT_EQ(peer.send(socket->address(), kPing), 4); // waiting when it is destroyed
    socket.reset();

    EXPECT_FALSE(pumpUntil([&] { return reads > 0; }, 5));
    platform::AsyncSocket again; // the port was given back: the socket was closed
    EXPECT_TRUE(again.create(port, platform::kSocketTypeDatagram, platform::kEventRead, "127.0.0.1"));
}

TEST_F(MessageLoopTest, HandlerDestroyingAnotherSocketStopsItsNotifications) {
    int reads = 0;
    auto first = std::make_unique<CountingSocket>(&reads);
    auto second = std::make_unique<CountingSocket>(&reads);
    ASSERT_TRUE(first->createOnLoopback() && second->createOnLoopback());
    // Whichever is notified first destroys the other, whose datagram is then never announced.
    first->onRead = [&] { second.reset(); };
    second->onRead = [&] { first.reset(); };
    ASSERT_EQ(peer.send(first->address(), kPing), 4);
    ASSERT_EQ(peer.send(second->address(), kPing), 4);

    ASSERT_TRUE(pumpUntil([&] { return reads > 0; }));
    EXPECT_FALSE(pumpUntil([&] { return reads > 1; }, 5));
    EXPECT_EQ(reads, 1);
    EXPECT_TRUE((first == nullptr) != (second == nullptr));
}

TEST_F(MessageLoopTest, HandlerDestroyingItsOwnSocketIsNotCalledAgain) {
    int reads = 0;
    auto socket = std::make_unique<CountingSocket>(&reads);
    ASSERT_TRUE(socket->createOnLoopback());
    socket->onRead = [&] { socket.reset(); };
    for (int i = 0; i < 3; ++i) ASSERT_EQ(peer.send(socket->address(), kPing), 4);

    ASSERT_TRUE(pumpUntil([&] { return reads > 0; }));
    EXPECT_FALSE(pumpUntil([&] { return reads > 1; }, 5));
    EXPECT_EQ(socket, nullptr);
}

TEST_F(MessageLoopTest, HandlerCreatingSocketsDuringDispatch) {
    int reads = 0;
    int madeReads = 0;
    std::vector<std::unique_ptr<CountingSocket>> made;
    CountingSocket socket(&reads);
    ASSERT_TRUE(socket.createOnLoopback());
    socket.onRead = [&] {
        for (int i = 0; i < 40; ++i) { // enough to move any table the dispatcher might hold
            made.push_back(std::make_unique<CountingSocket>(&madeReads));
            ASSERT_TRUE(made.back()->createOnLoopback());
        }
    };
    ASSERT_EQ(peer.send(socket.address(), kPing), 4);
    ASSERT_EQ(peer.send(socket.address(), kPing), 4);
    ASSERT_TRUE(pumpUntil([&] { return reads == 2; }));

    // The sockets made meanwhile work like any other.
    socket.onRead = nullptr;
    ASSERT_EQ(peer.send(made.front()->address(), kPing), 4);
    EXPECT_TRUE(pumpUntil([&] { return madeReads == 1; }));
}

TEST_F(MessageLoopTest, ReadIsNotAnnouncedWhenNotSelected) {
    int reads = 0;
    CountingSocket socket(&reads);
    ASSERT_TRUE(socket.createOnLoopback(platform::kEventClose));
    ASSERT_EQ(peer.send(socket.address(), kPing), 4);
    EXPECT_FALSE(pumpUntil([&] { return reads > 0; }, 5));
}

TEST_F(MessageLoopTest, WriteIsAnnouncedOnceWhenSelected) {
    int reads = 0;
    CountingSocket socket(&reads);
    ASSERT_TRUE(socket.createOnLoopback(platform::kEventRead | platform::kEventWrite));
    EXPECT_TRUE(pumpUntil([&] { return socket.writes == 1; }));
    EXPECT_FALSE(pumpUntil([&] { return socket.writes > 1; }, 5));

    CountingSocket readOnly(&reads);
    ASSERT_TRUE(readOnly.createOnLoopback());
    EXPECT_FALSE(pumpUntil([&] { return readOnly.writes > 0; }, 5));
}

// A socket may outlive its thread's own bookkeeping: a host's global module is destroyed at
// exit, after the per-thread state of the main thread has been torn down.
#ifdef _WIN32
// On Windows the late owner is a fiber-local slot with a destroyer: the system runs it when the
// thread ends, after the runtime has torn down the thread's thread_local objects, which is the
// case to prove. A thread_local owner would not do here: with this toolchain's emulated
// thread_local, the order in which a thread's copies and their destructors go is the runtime's,
// and a thread_local object that owns a socket crashed the thread's exit by itself, before and
// apart from the library.
int lateSocketsDestroyed = 0;

void WINAPI destroyLateSocket(void* socket) {
    delete static_cast<platform::AsyncSocket*>(socket);
    ++lateSocketsDestroyed;
}

std::uint16_t socketDestroyedAtThreadExit() {
    const DWORD slot = FlsAlloc(destroyLateSocket);
    if (slot == FLS_OUT_OF_INDEXES) return 0;
    std::uint16_t port = 0;
    HANDLE ended = nullptr;
    std::thread other([&] {
        // The join may return before the system has ended the thread and run its destroyers;
        // the thread's own handle is signalled only after that.
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &ended,
                        SYNCHRONIZE, FALSE, 0);
        auto* socket = new platform::AsyncSocket;
        if (socket->create(0, platform::kSocketTypeDatagram, platform::kEventRead, "127.0.0.1"))
            port = platform::localPort(socket->handle());
        FlsSetValue(slot, socket);
    });
    const int destroyedBefore = lateSocketsDestroyed;
    other.join();
    const bool threadEnded = ended != nullptr && WaitForSingleObject(ended, 10000) == WAIT_OBJECT_0;
    if (ended != nullptr) CloseHandle(ended);
    const bool destroyedByTheThreadsEnd =
        threadEnded && lateSocketsDestroyed == destroyedBefore + 1;
    FlsFree(slot);
    return destroyedByTheThreadsEnd ? port : 0;
}
#else
std::uint16_t socketDestroyedAtThreadExit() {
    struct LateOwner {
        std::unique_ptr<platform::AsyncSocket> socket;
    };
    std::uint16_t port = 0;
    std::thread other([&] {
        static thread_local LateOwner owner; // made before the thread's first socket: dies after
        owner.socket = std::make_unique<platform::AsyncSocket>();
        if (owner.socket->create(0, platform::kSocketTypeDatagram, platform::kEventRead,
                                 "127.0.0.1"))
            port = platform::localPort(owner.socket->handle());
    });
    other.join(); // the sanitizer build checks how its end destroyed the socket
    return port;
}
#endif

TEST_F(MessageLoopTest, SocketDestroyedAfterItsThreadsTeardown) {
    const std::uint16_t port = socketDestroyedAtThreadExit();
    ASSERT_NE(port, 0);
    platform::AsyncSocket again; // the port was given back: the socket was closed
    EXPECT_TRUE(again.create(port, platform::kSocketTypeDatagram, platform::kEventRead, "127.0.0.1"));
}

#ifndef _WIN32

// The POSIX loop itself: its return value, its cap, and the descriptors it offers to hosts.

TEST_F(MessageLoopTest, OneDispatchDeliversEveryWaitingDatagram) {
    int reads = 0;
    CountingSocket socket(&reads); // one datagram per notification
    ASSERT_TRUE(socket.createOnLoopback());
    for (int i = 0; i < 3; ++i) ASSERT_EQ(peer.send(socket.address(), kPing), 4);
    // Loopback datagrams are queued by the time the send returns.
    EXPECT_EQ(kestrune_dispatch(100), 3);
    EXPECT_EQ(reads, 3);
    EXPECT_EQ(kestrune_dispatch(0), 0);
}

TEST_F(MessageLoopTest, HandlerThatNeverReadsCannotHoldTheLoop) {
    int reads = 0;
    CountingSocket socket(&reads, /*readsData=*/false);
    ASSERT_TRUE(socket.createOnLoopback());
    ASSERT_EQ(peer.send(socket.address(), kPing), 4);
    const int delivered = kestrune_dispatch(100);
    EXPECT_GE(delivered, 1);
    EXPECT_EQ(reads, delivered);
    // The datagram is still waiting, so the next call announces it again.
    EXPECT_GE(kestrune_dispatch(0), 1);
}

TEST_F(MessageLoopTest, WaitingForeverWithNoSocketReturnsAtOnce) {
    int result = -2;
    std::thread other([&] { result = kestrune_dispatch(-1); });
    other.join();
    EXPECT_EQ(result, 0);
}

TEST_F(MessageLoopTest, WatchDescriptorsNamesTheThreadsSockets) {
    int reads = 0;
    CountingSocket a(&reads);
    CountingSocket b(&reads);
    ASSERT_TRUE(a.createOnLoopback() && b.createOnLoopback());

    int fds[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    const int count = kestrune_watch_descriptors(fds, 8);
    ASSERT_GE(count, 3); // the fixture's peer, a and b
    const auto listed = [&](int fd) { return std::find(fds, fds + count, fd) != fds + count; };
    EXPECT_TRUE(listed(a.handle()));
    EXPECT_TRUE(listed(b.handle()));
    EXPECT_TRUE(listed(peer.handle()));

    int one[1] = {-1};
    EXPECT_EQ(kestrune_watch_descriptors(one, 1), count); // the total, however little room
    EXPECT_NE(one[0], -1);
    EXPECT_EQ(kestrune_watch_descriptors(nullptr, 0), count);

    int otherCount = -1;
    std::thread other([&] { otherCount = kestrune_watch_descriptors(nullptr, 0); });
    other.join();
    EXPECT_EQ(otherCount, 0);
}

#endif
