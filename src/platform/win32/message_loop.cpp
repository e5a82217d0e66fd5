// The dispatch call for Win32 hosts that have no message loop of their own: it runs the calling
// thread's messages, which is how socket notifications reach their sockets on Windows.
#include "kestrune/message_loop.h"

#include "platform/win32/socket_window.h"

#include <windows.h>

#include <climits>

namespace {

// Runs every waiting message. False when a request to quit was met: it is put back, so that the
// host's own loop still sees it, and dispatching stops.
bool runWaitingMessages() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(message.wParam));
            return false;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return true;
}

} // namespace

extern "C" int kestrune_dispatch(int timeout_ms) {
    using kestrune::platform::win32::deliveredNotifications;
    const unsigned before = deliveredNotifications();
    const DWORD start = GetTickCount();
    for (;;) {
        const bool goOn = runWaitingMessages();
        const unsigned delivered = deliveredNotifications() - before;
        if (delivered > 0 || !goOn || timeout_ms == 0)
            return delivered > static_cast<unsigned>(INT_MAX) ? INT_MAX
                                                              : static_cast<int>(delivered);
        // Without a socket nothing could end a wait without limit.
        if (timeout_ms < 0 && !kestrune::platform::win32::hasLiveSockets()) return 0;
        DWORD wait = INFINITE;
        if (timeout_ms > 0) {
            const DWORD elapsed = GetTickCount() - start;
            if (elapsed >= static_cast<DWORD>(timeout_ms)) return 0;
            wait = static_cast<DWORD>(timeout_ms) - elapsed;
        }
        if (MsgWaitForMultipleObjectsEx(0, nullptr, wait, QS_ALLINPUT, MWMO_INPUTAVAILABLE) ==
            WAIT_FAILED)
            return -1;
    }
}

extern "C" int kestrune_watch_descriptors(int* fds, int capacity) {
    // Windows delivers socket events as window messages; there is nothing to watch.
    (void)fds;
    (void)capacity;
    return 0;
}
