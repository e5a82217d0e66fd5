// The Win32 system services: the tick counter, calendar time, debugger output, the message box,
// and the start-up and cleanup of Windows Sockets.
#include "platform/backend.h"

#include <winsock2.h>
#include <windows.h>
#include <ntsecapi.h> // RtlGenRandom, in advapi32

#include <ctime>
#include <vector>

namespace kestrune::platform::backend {

std::uint32_t systemTickCount() { return GetTickCount(); }

std::int64_t systemCalendarSeconds() { return _time64(nullptr); }

void systemDebugOutput(const char* text) { OutputDebugStringA(text); }

void systemMessageBox(const char* utf8Text) {
    // The texts are UTF-8; the ANSI code page of the machine may not be, so show them as UTF-16.
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8Text, -1, nullptr, 0);
    if (length <= 0) {
        MessageBoxA(nullptr, utf8Text, "Kestrune", MB_OK);
        return;
    }
    std::vector<wchar_t> wide(static_cast<std::size_t>(length));
    MultiByteToWideChar(CP_UTF8, 0, utf8Text, -1, wide.data(), length);
    MessageBoxW(nullptr, wide.data(), L"Kestrune", MB_OK);
}

bool systemRandomBytes(void* buffer, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    // RtlGenRandom rather than BCryptGenRandom: advapi32 is imported already by every process
    // that loads ws2_32, so the DLL needs no import the one it replaces did not have.
    while (size > 0) {
        const ULONG chunk = size > 0x10000 ? 0x10000 : static_cast<ULONG>(size);
        if (!RtlGenRandom(bytes, chunk)) return false;
        bytes += chunk;
        size -= chunk;
    }
    return true;
}

namespace {
// Successful WSAStartup calls not yet matched by a WSACleanup. Winsock counts its users, so a
// cleanup without a start-up of our own would end the sockets of whoever else in the process
// started them.
int socketsStarted = 0;
} // namespace

int systemStartSockets() {
    WSADATA details;
    const int result = WSAStartup(MAKEWORD(2, 2), &details);
    if (result == 0) ++socketsStarted;
    return result;
}

void systemCleanupSockets() {
    if (socketsStarted == 0) return;
    --socketsStarted;
    WSACleanup();
}

} // namespace kestrune::platform::backend
