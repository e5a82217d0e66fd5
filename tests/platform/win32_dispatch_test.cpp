// kestrune_dispatch on Windows: it runs the calling thread's messages, counts the socket
// notifications among them, and leaves a request to quit for the host's own loop.
#include <gtest/gtest.h>

#include <thread>

#include "kestrune/message_loop.h"
#include "win32_test_sockets.h"

using namespace win32_test;

namespace {

// hostWindowProc counts up here. The count is shared by the whole program, so a test sets it to
// zero before use.
int hostMessages = 0;

// Everything but WM_APP + 7 goes to DefWindowProcW; without that CreateWindowExW would fail, since
// WM_NCCREATE needs a nonzero answer.
LRESULT CALLBACK hostWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_APP + 7) {
        ++hostMessages;
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// The sockets are made on the test's own thread. The sender asks for no events, so the counts come
// from the two receivers.
class Win32Dispatch : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(first.create(0, kDatagram, kReadEvents, "127.0.0.1"));
        ASSERT_TRUE(second.create(0, kDatagram, kReadEvents, "127.0.0.1"));
        ASSERT_TRUE(sender.create(0, kDatagram, 0, "127.0.0.1"));
    }
    RecordingSocket first;
    RecordingSocket second;
    AsyncSocket sender;
};

TEST_F(Win32Dispatch, NothingWaitingGivesZeroAtOnce) {
    EXPECT_EQ(kestrune_dispatch(0), 0);
    EXPECT_EQ(first.receives + second.receives, 0);
}

TEST_F(Win32Dispatch, CountsEveryNotificationItDelivers) {
    ASSERT_EQ(sendDatagram(sender, first, 10), 10);
    ASSERT_EQ(sendDatagram(sender, second, 10), 10);
    ASSERT_EQ(sendDatagram(sender, second, 10), 10);
    int delivered = 0;
    const DWORD start = GetTickCount();
    // One call may return before all three datagrams are announced, so the results are summed, for
    // instance 1 + 2. The unsigned subtraction stays right when the tick count wraps.
    while (delivered < 3 && GetTickCount() - start < 5000) { // bounded guard
        const int result = kestrune_dispatch(1000);
        ASSERT_GE(result, 0);
        delivered += result;
    }
    EXPECT_EQ(delivered, 3);
    EXPECT_EQ(first.receives, 1);
    EXPECT_EQ(second.receives, 2);
    EXPECT_EQ(second.lengths, (std::vector<int>{10, 10}));
    EXPECT_EQ(kestrune_dispatch(0), 0);
}

TEST_F(Win32Dispatch, RunsTheHostsWindowMessagesWithoutCountingThem) {
    hostMessages = 0;
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = hostWindowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"KestruneTestHostWindow";
    RegisterClassW(&windowClass);
    HWND host = CreateWindowExW(0, windowClass.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                nullptr, windowClass.hInstance, nullptr);
    ASSERT_NE(host, nullptr);

    // WM_APP + 7 on the host's window is no socket notification, although it lies in the
    // range that the socket windows use.
    PostMessageW(host, WM_APP + 7, 0, 0);
    EXPECT_EQ(kestrune_dispatch(0), 0);
    EXPECT_EQ(hostMessages, 1);
    // The window goes first: a class cannot be unregistered while a window of it exists.
    DestroyWindow(host);
    UnregisterClassW(windowClass.lpszClassName, windowClass.hInstance);
}

TEST_F(Win32Dispatch, LeavesTheRequestToQuitForTheHost) {
    PostQuitMessage(7);
    EXPECT_EQ(kestrune_dispatch(-1), 0); // returns although it may wait without limit
    MSG message;
    // PM_REMOVE also takes the quit message off this thread's queue, where it would end the
    // message loop of a later test.
    ASSERT_TRUE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(message.message, static_cast<UINT>(WM_QUIT));
    EXPECT_EQ(message.wParam, 7u);
}

TEST_F(Win32Dispatch, WaitingWithoutLimitOnAThreadWithoutSocketsReturnsAtOnce) {
    // The expected 0 must replace this -2, which shows that the call returned a result. The
    // fixture's sockets belong to the main thread, not to the new one.
    int result = -2;
    std::thread other([&] { result = kestrune_dispatch(-1); });
    other.join();
    EXPECT_EQ(result, 0);
}

TEST_F(Win32Dispatch, NoDescriptorsToWatch) {
    // The -5 marks would show a write to the first entry.
    int fds[4] = {-5, -5, -5, -5};
    EXPECT_EQ(kestrune_watch_descriptors(fds, 4), 0);
    EXPECT_EQ(fds[0], -5);
}

} // namespace
