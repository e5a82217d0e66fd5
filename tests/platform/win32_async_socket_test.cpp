// The Windows asynchronous socket: events reach the socket as window messages of the thread that
// made it, and a notification still queued when its socket goes is never handed to anyone.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "win32_test_sockets.h"

using namespace win32_test;
namespace platform = kestrune::platform;

namespace {

// Socket windows of the calling thread that still exist.
int socketWindowsOfThisThread() {
    int count = 0;
    HWND window = nullptr;
    while ((window = FindWindowExW(HWND_MESSAGE, window, L"KestruneSocketWindow", nullptr)))
        if (GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId()) ++count;
    return count;
}

} // namespace

TEST(Win32AsyncSocket, ReadEventArrivesThroughTheCreatingThreadsGetMessageLoop) {
    RecordingSocket receiver;
    AsyncSocket sender;
    ASSERT_TRUE(receiver.create(0, kDatagram, kReadEvents, "127.0.0.1")) << receiver.lastError();
    ASSERT_TRUE(sender.create(0, kDatagram, 0, "127.0.0.1")) << sender.lastError();

    ASSERT_EQ(sendDatagram(sender, receiver, 40), 40);
    ASSERT_TRUE(pumpUntil([&] { return receiver.receives == 1; }));
    EXPECT_EQ(receiver.thread, GetCurrentThreadId());
    ASSERT_EQ(receiver.lengths, std::vector<int>{40});
    EXPECT_EQ(receiver.senders[0].portNumber(), platform::localPort(sender.handle()));
}

TEST(Win32AsyncSocket, EachThreadReceivesTheEventsOfTheSocketsItMade) {
    RecordingSocket mainReceiver;
    AsyncSocket sender;
    ASSERT_TRUE(mainReceiver.create(0, kDatagram, kReadEvents, "127.0.0.1"));
    ASSERT_TRUE(sender.create(0, kDatagram, 0, "127.0.0.1"));

    // The worker makes its socket, pumps its own queue until the datagram has arrived, and
    // destroys the socket on its own thread, as the contract asks.
    std::atomic<std::uint16_t> workerPort{0};
    std::atomic<bool> workerDone{false};
    DWORD workerThread = 0;
    DWORD notifiedOn = 0;
    int workerReceives = 0;
    std::thread worker([&] {
        workerThread = GetCurrentThreadId();
        RecordingSocket socket;
        if (socket.create(0, kDatagram, kReadEvents, "127.0.0.1"))
            workerPort = platform::localPort(socket.handle());
        pumpUntil([&] { return socket.receives > 0; });
        workerReceives = socket.receives;
        notifiedOn = socket.thread;
        workerDone = true;
    });
    while (workerPort == 0 && !workerDone) Sleep(1); // bounded: the worker ends on its own guard
    ASSERT_NE(workerPort.load(), 0);

    const std::uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(platform::sendTo(sender.handle(), bytes, sizeof bytes, loopback(workerPort)), 8);
    EXPECT_EQ(sendDatagram(sender, mainReceiver, 8), 8);
    // The main thread pumps its own queue meanwhile: the worker's event must not come out of it.
    EXPECT_TRUE(pumpUntil([&] { return mainReceiver.receives == 1; }));
    worker.join();

    EXPECT_EQ(mainReceiver.receives, 1);
    EXPECT_EQ(mainReceiver.thread, GetCurrentThreadId());
    EXPECT_EQ(workerReceives, 1);
    EXPECT_EQ(notifiedOn, workerThread);
}

// Socket objects whose receive count outlives them: a notification handed to a destroyed
// object would show up here (and be a use after free).
std::atomic<int> receivesAfterDestruction{0};

class CountingSocket : public AsyncSocket {
protected:
    void onReceive(int) override { ++receivesAfterDestruction; }
};

TEST(Win32AsyncSocket, QueuedNotificationOfADestroyedSocketIsDropped) {
    AsyncSocket sender;
    ASSERT_TRUE(sender.create(0, kDatagram, 0, "127.0.0.1"));
    receivesAfterDestruction = 0;

    auto* doomed = new CountingSocket;
    ASSERT_TRUE(doomed->create(0, kDatagram, kReadEvents, "127.0.0.1"));
    const platform::SocketHandle doomedHandle = doomed->handle();
    ASSERT_EQ(sendDatagram(sender, *doomed, 16), 16);
    ASSERT_TRUE(waitForPostedMessage());
    delete doomed;

    // Winsock tends to hand the freed handle out again at once: the stale message must not
    // reach the new socket either.
    RecordingSocket successor;
    ASSERT_TRUE(successor.create(0, kDatagram, kReadEvents, "127.0.0.1"));
    MSG message; // the stale notification is already queued: run what is there
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    EXPECT_EQ(receivesAfterDestruction, 0);
    EXPECT_EQ(successor.receives, 0) << "handle reused: " << (successor.handle() == doomedHandle);
}

// The same stale notification once its message number has come round to a new socket: the
// thread's numbers, WM_APP through 0xBFFF, are handed out in turn, so after 16,384 sockets the
// number is live again, and only the socket handle the notification names tells the two apart.
TEST(Win32AsyncSocket, QueuedNotificationIsDroppedWhenItsNumberHasComeRoundToANewSocket) {
    constexpr int kNumbers = 0xBFFF - WM_APP + 1;
    AsyncSocket sender; // holds the window, and one number, throughout
    ASSERT_TRUE(sender.create(0, kDatagram, 0, "127.0.0.1"));
    receivesAfterDestruction = 0;

    auto* doomed = new CountingSocket;
    ASSERT_TRUE(doomed->create(0, kDatagram, kReadEvents, "127.0.0.1"));
    const auto doomedHandle = static_cast<WPARAM>(static_cast<SOCKET>(doomed->handle()));
    ASSERT_EQ(sendDatagram(sender, *doomed, 16), 16);
    ASSERT_TRUE(waitForPostedMessage());
    MSG stale;
    ASSERT_TRUE(PeekMessageW(&stale, nullptr, WM_APP, 0xBFFF, PM_NOREMOVE));
    ASSERT_EQ(stale.wParam, doomedHandle);
    delete doomed;
    // A handle of no socket of the library takes the closed one's, which Winsock would otherwise
    // hand out again at once: the socket that gets the number must have another handle.
    const SOCKET placeholder = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_NE(placeholder, INVALID_SOCKET);

    // Every other number once, the sender's skipped: then the closed socket's is next.
    for (int i = 0; i < kNumbers - 2; ++i) {
        AsyncSocket passing;
        ASSERT_TRUE(passing.create(0, kDatagram, kReadEvents, "127.0.0.1")) << i;
    }
    RecordingSocket successor;
    ASSERT_TRUE(successor.create(0, kDatagram, kReadEvents, "127.0.0.1"));
    ASSERT_NE(static_cast<WPARAM>(static_cast<SOCKET>(successor.handle())), doomedHandle);
    MSG message; // the stale notification is still the one queued: run what is there
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    EXPECT_EQ(receivesAfterDestruction, 0);
    EXPECT_EQ(successor.receives, 0);

    // The successor does have the closed socket's number, and its own notifications arrive.
    ASSERT_EQ(sendDatagram(sender, successor, 8), 8);
    ASSERT_TRUE(waitForPostedMessage());
    MSG own;
    ASSERT_TRUE(PeekMessageW(&own, nullptr, WM_APP, 0xBFFF, PM_NOREMOVE));
    EXPECT_EQ(own.message, stale.message);
    EXPECT_TRUE(pumpUntil([&] { return successor.receives == 1; }));
    EXPECT_EQ(successor.lengths, std::vector<int>{8});
    closesocket(placeholder);
}

TEST(Win32AsyncSocket, HandlerMayDestroyItsOwnSocket) {
    AsyncSocket sender;
    ASSERT_TRUE(sender.create(0, kDatagram, 0, "127.0.0.1"));

    class SelfDestroying : public AsyncSocket {
    public:
        explicit SelfDestroying(bool* gone) : gone_(gone) {}
    protected:
        void onReceive(int) override {
            *gone_ = true;
            delete this;
        }
    private:
        bool* gone_;
    };
    bool gone = false;
    auto* socket = new SelfDestroying(&gone);
    ASSERT_TRUE(socket->create(0, kDatagram, kReadEvents, "127.0.0.1"));
    ASSERT_EQ(sendDatagram(sender, *socket, 4), 4);
    EXPECT_TRUE(pumpUntil([&] { return gone; }));
}

TEST(Win32AsyncSocket, WindowGoesWithTheThreadsLastSocket) {
    // A window left behind would keep a window procedure that an unloaded DLL no longer has.
    {
        AsyncSocket first;
        AsyncSocket second;
        ASSERT_TRUE(first.create(0, kDatagram, kReadEvents, "127.0.0.1"));
        ASSERT_TRUE(second.create(0, kDatagram, kReadEvents, nullptr));
        EXPECT_EQ(socketWindowsOfThisThread(), 1);
    }
    EXPECT_EQ(socketWindowsOfThisThread(), 0);

    AsyncSocket refused;
    platform::injectFault(platform::Fault::SocketCreate, 10055);
    EXPECT_FALSE(refused.create(0, kDatagram, kReadEvents, nullptr));
    platform::clearFaults();
    EXPECT_EQ(socketWindowsOfThisThread(), 0);
}

TEST(Win32AsyncSocket, FailedCreateKeepsNoSocketAndTheWinsockError) {
    AsyncSocket holder;
    ASSERT_TRUE(holder.create(0, kDatagram, kReadEvents, "127.0.0.1"));
    const std::uint16_t taken = platform::localPort(holder.handle());

    struct Case {
        const char* what;
        std::uint16_t port;
        int type;
        const char* address;
        int fault;
        int error;
    };
    const Case cases[] = {
        {"port in use", taken, kDatagram, "127.0.0.1", 0, WSAEADDRINUSE},
        {"not an address", 0, kDatagram, "127.0.0.x", 0, WSAEINVAL},
        {"stream socket", 0, 1, "127.0.0.1", 0, WSAEPROTONOSUPPORT},
        {"injected failure", 0, kDatagram, nullptr, 10047, 10047},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.fault != 0) platform::injectFault(platform::Fault::SocketCreate, c.fault);
        RecordingSocket socket;
        EXPECT_FALSE(socket.create(c.port, c.type, kReadEvents, c.address));
        platform::clearFaults();
        EXPECT_EQ(socket.handle(), platform::kNoSocket);
        EXPECT_EQ(socket.lastError(), c.error);
        EXPECT_EQ(platform::lastSocketError(), c.error);
    }
    EXPECT_EQ(socketWindowsOfThisThread(), 1); // the holder's, untouched by the failures
}

TEST(Win32AsyncSocket, SecondCreateIsRefusedAndKeepsTheFirstSocket) {
    RecordingSocket socket;
    AsyncSocket sender;
    ASSERT_TRUE(socket.create(0, kDatagram, kReadEvents, "127.0.0.1"));
    ASSERT_TRUE(sender.create(0, kDatagram, 0, "127.0.0.1"));
    const platform::SocketHandle first = socket.handle();

    EXPECT_FALSE(socket.create(0, kDatagram, kReadEvents, "127.0.0.1"));
    EXPECT_EQ(socket.lastError(), WSAEISCONN);
    EXPECT_EQ(socket.handle(), first);
    ASSERT_EQ(sendDatagram(sender, socket, 12), 12);
    EXPECT_TRUE(pumpUntil([&] { return socket.receives == 1; }));
}

TEST(Win32AsyncSocket, SocketIsNonBlockingEvenWithoutSelectedEvents) {
    AsyncSocket quiet;
    ASSERT_TRUE(quiet.create(0, kDatagram, 0, "127.0.0.1"));
    std::uint8_t buffer[16];
    EXPECT_EQ(platform::receiveFrom(quiet.handle(), buffer, sizeof buffer, nullptr), -1);
    EXPECT_EQ(platform::lastSocketError(), WSAEWOULDBLOCK);
}
