// The smallest useful host: log in, send one block, print what comes back, log out.
//
//   echo_host HOST PORT          (the key is read from the environment variable KESTRUNE_KEY,
//                                 16 hex digits; it is never printed)
#include <kestrune/kestrune.h>
#include <kestrune/message_loop.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The library calls these overrides from inside kestrune_dispatch, on the thread that runs the
// loop. They only print and set a flag, and main takes the next step once runUntil sees that flag.
class EchoHost : public CKestruneModule {
public:
    void UDP_OnRecvData(unsigned char* data, unsigned short length, unsigned short code1,
                        unsigned short code2) override {
        // The precision in %.*s stops printing after length bytes, so the block needs no
        // terminating zero. A null block prints as empty text.
        std::printf("data %u %u: %.*s\n", code1, code2, data ? static_cast<int>(length) : 0,
                    data ? reinterpret_cast<const char*>(data) : "");
        echoed = true;
    }
    void UDP_OnLoginReply(unsigned short code) override {
        // The code is only printed: loggedIn means that a reply came, whatever its code.
        std::printf("login reply %u\n", code);
        loggedIn = true;
    }
    bool loggedIn = false;
    bool echoed = false;
};

// Takes two digits per byte, high half first: "1f" gives 1, then 1 << 4 | 15 = 31. A null pointer,
// as getenv returns for an unset variable, is refused before strlen.
bool parseKey(const char* hex, char key[8]) {
    if (!hex || std::strlen(hex) != 16) return false;
    for (int i = 0; i < 8; ++i) {
        unsigned value = 0;
        for (int j = 0; j < 2; ++j) {
            const char c = hex[2 * i + j];
            unsigned nibble;
            if (c >= '0' && c <= '9') nibble = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') nibble = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') nibble = static_cast<unsigned>(c - 'A' + 10);
            else return false;
            value = value << 4 | nibble;
        }
        key[i] = static_cast<char>(value);
    }
    return true;
}

// Dispatches socket notifications and sweeps the send queue once a second until done or time out.
template <typename Done> bool runUntil(EchoHost& host, Done done, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    auto nextSweep = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!done() && std::chrono::steady_clock::now() < end) {
        // Waits at most 50 ms, which bounds how late a sweep or the deadline is noticed.
        kestrune_dispatch(50);
        if (std::chrono::steady_clock::now() >= nextSweep) {
            host.UDP_CheckSendQueue();
            // Steps from the planned time, not from now, so late passes do not make the sweeps
            // drift.
            nextSweep += std::chrono::seconds(1);
        }
    }
    // Asks once more, so an answer taken in by the last dispatch still counts after the deadline.
    return done();
}

} // namespace

int main(int argc, char** argv) {
    char key[8];
    if (argc != 3 || !parseKey(std::getenv("KESTRUNE_KEY"), key)) {
        std::fprintf(stderr, "usage: KESTRUNE_KEY=<16 hex digits> echo_host HOST PORT\n");
        return 2;
    }
    EchoHost host;
    host.UDP_Login(argv[1], static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)), 1, key);
    std::memset(key, 0, sizeof key);
    if (!runUntil(host, [&] { return host.loggedIn; }, 15)) {
        std::fprintf(stderr, "no login reply\n");
        return 1;
    }
    char text[] = "hello, server";
    // strlen leaves out the terminating zero: 13 bytes go out.
    host.UDP_SendDataToServer(reinterpret_cast<unsigned char*>(text),
                              static_cast<unsigned short>(std::strlen(text)), 1, 2);
    const bool ok = runUntil(host, [&] { return host.echoed; }, 15);
    host.UDP_Logout();
    kestrune_dispatch(0);
    return ok ? 0 : 1;
}
