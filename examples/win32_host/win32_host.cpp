// A Windows host as a game client would be one: its thread runs an ordinary GetMessage /
// DispatchMessage loop, which is also what delivers the library's socket notifications. It logs
// in, sends one block, prints the block that the server echoes, logs out and ends.
//
//   win32_host HOST PORT          (the key is read from the environment variable KESTRUNE_KEY,
//                                  16 hex digits; it is never printed)
//
// Exit status: 0 when the echo came back, 1 when the server did not answer in time, 2 on bad use.
#include <kestrune/kestrune.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Thread messages that the callbacks post to the loop: the callbacks run inside the library's
// read notification, so the host does its next step from its own loop instead.
constexpr UINT kLoggedIn = WM_APP + 1;
constexpr UINT kEchoed = WM_APP + 2;

constexpr UINT kSweepMs = 1000;     // how often the send queue is swept for retransmission
constexpr int kPatienceSweeps = 20; // how long the server gets for each answer

class Win32Host : public CKestruneModule {
public:
    void UDP_OnLoginReply(unsigned short code) override {
        std::printf("login-reply %u\n", code);
        std::fflush(stdout);
        PostThreadMessageW(GetCurrentThreadId(), kLoggedIn, code, 0);
    }
    void UDP_OnRecvData(unsigned char* data, unsigned short length, unsigned short code1,
                        unsigned short code2) override {
        if (data == nullptr) std::printf("echo %u %u null\n", code1, code2);
        else
            std::printf("echo %u %u %u %.*s\n", code1, code2, length, static_cast<int>(length),
                        reinterpret_cast<const char*>(data));
        std::fflush(stdout);
        PostThreadMessageW(GetCurrentThreadId(), kEchoed, 0, 0);
    }
};

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parseKey(const char* hex, char key[8]) {
    if (hex == nullptr || std::strlen(hex) != 16) return false;
    for (int i = 0; i < 8; ++i) {
        const int high = hexDigit(hex[2 * i]);
        const int low = hexDigit(hex[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        key[i] = static_cast<char>(high << 4 | low);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    char key[8] = {};
    char* end = nullptr;
    const unsigned long port = argc == 3 ? std::strtoul(argv[2], &end, 10) : 0;
    if (argc != 3 || end == argv[2] || *end != '\0' || port == 0 || port > 65535 ||
        !parseKey(std::getenv("KESTRUNE_KEY"), key)) {
        std::fprintf(stderr, "usage: KESTRUNE_KEY=<16 hex digits> win32_host HOST PORT\n");
        return 2;
    }

    // The module is made on the thread that runs the loop below: its socket reports there.
    Win32Host host;
    host.UDP_Login(argv[1], static_cast<unsigned>(port), 1, key);
    SecureZeroMemory(key, sizeof key);

    // A thread timer: WM_TIMER comes through the same loop, with no window of the host's own.
    const UINT_PTR sweepTimer = SetTimer(nullptr, 0, kSweepMs, nullptr);
    int sweepsLeft = kPatienceSweeps;
    int status = 1;
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (message.hwnd == nullptr) {
            if (message.message == kLoggedIn) {
                char text[] = "hello from a Windows host";
                host.UDP_SendDataToServer(reinterpret_cast<unsigned char*>(text),
                                          static_cast<unsigned short>(std::strlen(text)), 1, 2);
                sweepsLeft = kPatienceSweeps;
                continue;
            }
            if (message.message == kEchoed) {
                status = 0;
                PostQuitMessage(0);
                continue;
            }
            if (message.message == WM_TIMER && message.wParam == sweepTimer) {
                host.UDP_CheckSendQueue();
                if (--sweepsLeft == 0) {
                    std::fprintf(stderr, "win32_host: no answer from the server\n");
                    PostQuitMessage(1);
                }
                continue;
            }
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    KillTimer(nullptr, sweepTimer);
    host.UDP_Logout();
    return status;
}
