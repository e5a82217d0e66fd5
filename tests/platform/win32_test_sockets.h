// What the Windows back-end tests share: a socket that records its notifications, loopback
// addressing, and a message pump that runs this thread's messages the way a Windows host does.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

#include "platform/platform.h"
#include "platform/testing.h"

namespace win32_test {

using kestrune::platform::AsyncSocket;
using kestrune::platform::SocketAddress;

constexpr int kDatagram = kestrune::platform::kSocketTypeDatagram;
constexpr unsigned kReadEvents = kestrune::platform::kEventRead;

// Counts every notification, notes the thread it ran on, and (unless told not to) receives the
// waiting datagram into a 1024-byte buffer, as the library's sessions do.
class RecordingSocket : public AsyncSocket {
public:
    int receives = 0;
    DWORD thread = 0;
    std::vector<int> lengths;     // what each receive returned
    std::vector<int> errors;      // lastSocketError after each failed receive
    std::vector<SocketAddress> senders;
    bool readOnReceive = true;

protected:
    void onReceive(int errorCode) override {
        (void)errorCode;
        ++receives;
        thread = GetCurrentThreadId();
        if (!readOnReceive) return;
        std::uint8_t buffer[1024];
        SocketAddress from;
        const int length = kestrune::platform::receiveFrom(handle(), buffer, sizeof buffer, &from);
        lengths.push_back(length);
        if (length < 0) errors.push_back(kestrune::platform::lastSocketError());
        else senders.push_back(from);
    }
};

inline SocketAddress loopback(std::uint16_t port) {
    SocketAddress address;
    address.family = kestrune::platform::kFamilyIpv4;
    kestrune::platform::parseIpv4("127.0.0.1", address.address);
    address.setPort(port);
    return address;
}

// One datagram of length bytes (a counting pattern) from one socket to another on 127.0.0.1.
inline int sendDatagram(const AsyncSocket& from, const AsyncSocket& to, std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i);
    return kestrune::platform::sendTo(from.handle(), bytes.data(), bytes.size(),
                                      loopback(kestrune::platform::localPort(to.handle())));
}

// Runs this thread's messages through GetMessage and DispatchMessage, as a Windows host's loop
// does, until done() holds; a thread timer bounds the wait. True when done() held.
template <typename Done> bool pumpUntil(Done done, UINT guardMs = 5000) {
    bool ok = done();
    if (ok) return true;
    const UINT_PTR guard = SetTimer(nullptr, 0, guardMs, nullptr);
    MSG message;
    while (!ok && GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (message.message == WM_TIMER && message.hwnd == nullptr && message.wParam == guard) break;
        DispatchMessageW(&message);
        ok = done();
    }
    KillTimer(nullptr, guard);
    return ok;
}

// Waits, without running anything, until a posted message is in this thread's queue.
inline bool waitForPostedMessage(DWORD guardMs = 5000) {
    const DWORD start = GetTickCount();
    for (;;) {
        if (HIWORD(GetQueueStatus(QS_POSTMESSAGE)) & QS_POSTMESSAGE) return true;
        const DWORD elapsed = GetTickCount() - start;
        if (elapsed >= guardMs) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, guardMs - elapsed, QS_POSTMESSAGE);
    }
}

} // namespace win32_test
