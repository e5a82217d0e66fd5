// The network test bed's Windows host: Kestrune.dll in a Windows program with its own message
// loop, as a game client has, driven through standard input with the subset of the client
// tool's commands and events that tests/netbed/netbed.py uses, so that the same scenarios run
// the DLL under Wine.
//
//   win32_bed_host HOST PORT        (the key from the environment variable KESTRUNE_KEY)
//
// Commands, one a line: sendhex C1 C2 [HEX], keepalive, login, stats, quit (or the end of
// input). Events, one a line: login-reply N, data C1 C2 LEN [HEX], given-up N CMD,
// login-timeout, stats NAME=VALUE..., and the library's own lines ("packet N is ACKed",
// "packet N time out", ...). A reader thread hands each line to the loop as a thread message;
// the loop sweeps the send queue every second, as the client tool does.
#include <kestrune/kestrune.h>
#include <kestrune/observe.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr UINT kLine = WM_APP + 1;     // lParam: a std::string* the loop deletes
constexpr UINT kInputEnd = WM_APP + 2;
constexpr std::size_t kMaxLine = 4096;
constexpr std::size_t kMaxBlock = 994;

void printLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

const char kHex[] = "0123456789abcdef";

std::string toHex(const unsigned char* data, unsigned length) {
    std::string text;
    text.reserve(2 * length);
    for (unsigned i = 0; i < length; ++i) {
        text += kHex[data[i] >> 4];
        text += kHex[data[i] & 15];
    }
    return text;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool fromHex(const std::string& text, std::vector<unsigned char>* out) {
    if (text.size() % 2 != 0 || text.size() / 2 > kMaxBlock) return false;
    out->clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hexDigit(text[i]);
        const int low = hexDigit(text[i + 1]);
        if (high < 0 || low < 0) return false;
        out->push_back(static_cast<unsigned char>(high << 4 | low));
    }
    return true;
}

bool parseCode(const std::string& text, unsigned short* code) {
    if (text.empty() || text.size() > 5) return false;
    unsigned long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value > 65535) return false;
    *code = static_cast<unsigned short>(value);
    return true;
}

class BedHost : public CKestruneModule {
public:
    void UDP_OnLoginReply(unsigned short code) override { printLine("login-reply " + std::to_string(code)); }
    void UDP_OnRecvData(unsigned char* data, unsigned short length, unsigned short code1,
                        unsigned short code2) override {
        std::string line = "data " + std::to_string(code1) + " " + std::to_string(code2) + " ";
        if (data == nullptr) {
            printLine(line + "null");
            return;
        }
        line += std::to_string(length);
        if (length > 0) line += " " + toHex(data, length);
        printLine(line);
    }
};

void onEvent(void*, const kestrune_event* event) {
    if (event->kind == KESTRUNE_EVENT_LOGIN_TIMEOUT) printLine("login-timeout");
    else if (event->kind == KESTRUNE_EVENT_PACKET_GIVEN_UP)
        printLine("given-up " + std::to_string(event->seq) + " " + std::to_string(event->command));
}

// The library's own lines, on standard output among the events (debugger texts left out).
void onText(void*, const kestrune_log_text* text) {
    if (text->channel == KESTRUNE_LOG_DEBUGGER) return;
    printLine(std::string(text->utf8, text->length));
}

void printStatistics(const BedHost& host) {
    const kestrune_statistics s = kestrune::statistics(host);
    const kestrune_counters& c = s.session;
    printLine("stats packets-sent=" + std::to_string(c.packets_sent) +
              " resent=" + std::to_string(c.packets_resent) + " acked=" + std::to_string(c.packets_acked) +
              " given-up=" + std::to_string(c.packets_given_up) +
              " delivered=" + std::to_string(c.packets_delivered) +
              " duplicates=" + std::to_string(c.duplicates_refused));
    printLine("stats queue=" + std::to_string(s.send_queue_length) +
              " rtt-smoothed-ms=" + std::to_string(s.rtt_smoothed_ms) +
              " heard-ms-ago=" + std::to_string(s.ms_since_heard));
}

struct Reader {
    DWORD loopThread;
};

DWORD WINAPI readInput(void* param) {
    const DWORD loop = static_cast<Reader*>(param)->loopThread;
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    std::string pending;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(in, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        for (DWORD i = 0; i < got; ++i) {
            if (buffer[i] == '\n') {
                if (!pending.empty() && pending.back() == '\r') pending.pop_back();
                auto* line = new std::string(pending);
                pending.clear();
                while (!PostThreadMessageW(loop, kLine, 0, reinterpret_cast<LPARAM>(line)))
                    Sleep(10); // the queue is full: the loop drains it
            } else if (pending.size() < kMaxLine) {
                pending += buffer[i];
            }
        }
    }
    PostThreadMessageW(loop, kInputEnd, 0, 0);
    return 0;
}

bool parseKey(const char* hex, char key[8]) {
    std::vector<unsigned char> bytes;
    if (hex == nullptr || !fromHex(hex, &bytes) || bytes.size() != 8) return false;
    std::memcpy(key, bytes.data(), 8);
    SecureZeroMemory(bytes.data(), bytes.size());
    return true;
}

// Runs one command line; false for quit.
bool runCommand(BedHost& host, const std::string& line, char* hostText, unsigned port, char* key) {
    if (line == "quit") return false;
    if (line == "keepalive") {
        host.UDP_SendKeepActive();
    } else if (line == "login") {
        host.UDP_Login(hostText, port, 0, key);
    } else if (line == "stats") {
        printStatistics(host);
    } else if (line.compare(0, 8, "sendhex ") == 0) {
        const std::size_t second = line.find(' ', 8);
        const std::size_t third = second == std::string::npos ? second : line.find(' ', second + 1);
        unsigned short code1 = 0, code2 = 0;
        std::vector<unsigned char> block;
        const bool ok = second != std::string::npos && parseCode(line.substr(8, second - 8), &code1) &&
                        parseCode(line.substr(second + 1, third == std::string::npos ? std::string::npos
                                                                                       : third - second - 1),
                                  &code2) &&
                        fromHex(third == std::string::npos ? std::string() : line.substr(third + 1), &block);
        if (!ok) {
            std::fprintf(stderr, "error: bad sendhex line\n");
            return true;
        }
        host.UDP_SendDataToServer(block.empty() ? nullptr : block.data(),
                                  static_cast<unsigned short>(block.size()), code1, code2);
    } else if (!line.empty()) {
        std::fprintf(stderr, "error: unknown command\n");
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: win32_bed_host HOST PORT (key in KESTRUNE_KEY)\n");
        return 2;
    }
    char key[8];
    if (!parseKey(std::getenv("KESTRUNE_KEY"), key)) {
        std::fprintf(stderr, "KESTRUNE_KEY must hold 16 hex digits\n");
        return 2;
    }
    const unsigned port = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
    if (port == 0 || port > 65535) return 2;

    // The thread's message queue exists before the reader posts to it.
    MSG msg;
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    kestrune_set_log_sink(onText, nullptr, 0);
    int status = 0;
    {
        BedHost host;
        kestrune::setEventCallback(host, onEvent, nullptr);
        host.UDP_Login(argv[1], port, 0, key);
        Reader reader{GetCurrentThreadId()};
        const HANDLE thread = CreateThread(nullptr, 0, readInput, &reader, 0, nullptr);
        if (thread == nullptr) return 1;
        const UINT_PTR timer = SetTimer(nullptr, 0, 1000, nullptr);
        bool running = true;
        while (running && GetMessageW(&msg, nullptr, 0, 0) > 0) {
            if (msg.message == WM_TIMER && msg.hwnd == nullptr && msg.wParam == timer) {
                host.UDP_CheckSendQueue();
            } else if (msg.message == kLine && msg.hwnd == nullptr) {
                auto* line = reinterpret_cast<std::string*>(msg.lParam);
                running = runCommand(host, *line, argv[1], port, key);
                delete line;
            } else if (msg.message == kInputEnd && msg.hwnd == nullptr) {
                running = false;
            } else {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
        }
        KillTimer(nullptr, timer);
        SecureZeroMemory(key, sizeof key);
        host.UDP_Logout();
        // The reader may still be blocked in ReadFile; the process ends it.
        CloseHandle(thread);
    }
    kestrune_set_log_sink(nullptr, nullptr, 0);
    return status;
}
