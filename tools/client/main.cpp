// kestrune-client: a command-line host of the library. One thread, one poll loop over standard
// input and the library's socket; the sweep and keep-alive timers run between polls.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/client_capture.h"
#include "client/client_events.h"
#include "client/client_host.h"
#include "client/client_options.h"
#include "client/command_parser.h"
#include "client/gbk_text.h"
#include "client/key_loader.h"
#include "common/host_clock.h"
#include "common/text_parse.h"
#include "common/tool_version.h"
#include "kestrune/kestrune_c.h"
#include "kestrune/message_loop.h"
#include "kestrune/observe.h"

namespace kestrune::client {

using tools::HostClock;
using tools::makeHostClock;
using tools::manualClockBuild;

namespace {

constexpr int kExitPollFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitLoginUnanswered = 3;
constexpr int kExitGivenUp = 4;
constexpr int kMaxWatched = 8;
// Under the manual clock a wait lets this much real time pass for an answer before it moves the
// clocks on by a step.
constexpr int kManualWaitRealMs = 50;

void printError(const std::string& message) { std::cerr << "error: " << message << std::endl; }

// --debug: each debugger text becomes one UTF-8 line on standard error.
void showDebugText(void* converter, const char* text) {
    std::cerr << static_cast<GbkToUtf8*>(converter)->convert(text ? text : "") << std::endl;
}

// A timer that fires every period on the host clock; period 0 never fires.
class PeriodicTimer {
public:
    PeriodicTimer(std::uint64_t periodMs, std::uint64_t nowMs)
        : period_(periodMs), due_(nowMs + periodMs) {}
    bool enabled() const { return period_ > 0; }
    // Fires at most once however far the clock jumped: one sweep does all that is due.
    bool fire(std::uint64_t nowMs) {
        if (!enabled() || nowMs < due_) return false;
        due_ = nowMs + period_;
        return true;
    }
    std::uint64_t due() const { return due_; }

private:
    std::uint64_t period_;
    std::uint64_t due_;
};

// Splits standard input into lines, ended by LF or CR LF (the CR is part of the line end, not
// data); a line longer than the parser accepts is reported once and skipped up to its end,
// without keeping its bytes.
class LineReader {
public:
    // Appends what was read; calls handle(line) for each complete line.
    template <typename Handler> void feed(const char* bytes, std::size_t n, Handler&& handle) {
        for (std::size_t i = 0; i < n; ++i) {
            const char c = bytes[i];
            if (c == '\n') {
                if (overlong_) overlong_ = false;
                else handle(withoutCr(pending_));
                pending_.clear();
                continue;
            }
            if (overlong_) continue;
            pending_.push_back(c);
            if (pending_.size() > kMaxLine) {
                printError("line longer than " + std::to_string(kMaxLine) + " bytes: ignored");
                pending_.clear();
                overlong_ = true;
            }
        }
    }
    // End of input: a last line without its '\n' still counts.
    template <typename Handler> void finish(Handler&& handle) {
        if (!overlong_ && !pending_.empty()) handle(withoutCr(pending_));
        pending_.clear();
    }

private:
    static std::string_view withoutCr(const std::string& line) {
        std::string_view text(line);
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        return text;
    }

    std::string pending_;
    bool overlong_ = false;
};

class Client {
public:
    Client(const ClientOptions& options, std::unique_ptr<HostClock> clock)
        : options_(options), clock_(std::move(clock)),
          sweepTimer_(options.sweepMs, clock_->nowMs()),
          keepAliveTimer_(std::uint64_t{options.keepAliveSeconds} * 1000u, clock_->nowMs()),
          host_(options.text, tools::printable(options.host, 64) + ":" + std::to_string(options.port)) {
        parseOptions_.manualClock = clock_->manual();
    }

    // The key stays in the caller's LoginKey, which wipes it; login copies it only for the call.
    int run(const LoginKey& key) {
        key_ = &key;
        login();
        while (!quit_) {
            if (!step()) return kExitPollFailed;
            runTimers();
        }
        if (pollFailed_) return kExitPollFailed;
        if (options_.stats) printStatistics();
        if (!host_.loginAnswered) return kExitLoginUnanswered;
        return host_.givenUp ? kExitGivenUp : 0;
    }

private:
    void login() {
        host_.loginStarting();
        // The whole text (the options bound it): an address may be written with leading zeros.
        std::vector<char> host(options_.host.begin(), options_.host.end());
        host.push_back('\0');
        char keyBytes[8];
        std::memcpy(keyBytes, key_->bytes, sizeof keyBytes);
        host_.UDP_Login(host.data(), options_.port, options_.userId, keyBytes);
        tools::wipe(keyBytes, sizeof keyBytes);
    }

    int pollTimeout() {
        if (clock_->manual()) return -1; // timers move only with "advance"
        const std::uint64_t now = clock_->nowMs();
        std::uint64_t wait = UINT64_MAX;
        for (const PeriodicTimer* timer : {&sweepTimer_, &keepAliveTimer_}) {
            if (!timer->enabled()) continue;
            const std::uint64_t left = timer->due() > now ? timer->due() - now : 0;
            if (left < wait) wait = left;
        }
        if (wait == UINT64_MAX) return -1;
        return wait > INT_MAX ? INT_MAX : static_cast<int>(wait);
    }

    // One poll over the library's sockets and, when withInput, standard input first; what the
    // sockets hold is delivered before the next command runs. The number of ready descriptors
    // (0 on a time-out or a signal), or -1 when polling fails; inputReady tells about stdin.
    int pollOnce(bool withInput, int timeoutMs, bool* inputReady) {
        pollfd fds[1 + kMaxWatched];
        int n = 0;
        if (withInput) fds[n++] = pollfd{STDIN_FILENO, POLLIN, 0};
        int sockets[kMaxWatched];
        int count = kestrune_watch_descriptors(sockets, kMaxWatched);
        if (count > kMaxWatched) count = kMaxWatched;
        for (int i = 0; i < count; ++i) fds[n++] = pollfd{sockets[i], POLLIN, 0};

        const int ready = ::poll(fds, static_cast<nfds_t>(n), timeoutMs);
        if (ready < 0) {
            if (errno == EINTR) return 0;
            printError(std::string("poll failed: ") + std::strerror(errno));
            return -1;
        }
        kestrune_dispatch(0);
        if (inputReady) *inputReady = withInput && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        return ready;
    }

    // False when polling fails.
    bool step() {
        bool inputReady = false;
        if (pollOnce(true, pollTimeout(), &inputReady) < 0) return false;
        if (inputReady) readInput();
        return true;
    }

    // What a wait watches for "quiet": datagrams that reached the library, and events.
    std::uint64_t activity() {
        return kestrune::statistics(host_).process.datagrams_received + host_.events;
    }

    bool waitDone(const Command& command, std::uint64_t quietForMs) const {
        switch (command.waitFor) {
        case WaitFor::Login: return host_.loginEnded;
        case WaitFor::Data: return host_.dataBlocks >= dataWaited_ + command.count;
        case WaitFor::Quiet: return quietForMs >= command.quietMs;
        }
        return true;
    }

    // Runs the sockets and the timers, not standard input, until the wait is over or its time
    // is up. Under the manual clock the clocks move a sweep period at a time whenever nothing
    // has come for a moment of real time, so that a wait takes virtual time, not real time.
    void wait(const Command& command) {
        const std::uint64_t start = clock_->nowMs();
        std::uint64_t quietSince = start;
        std::uint64_t seen = activity();
        const std::uint64_t step = options_.sweepMs > 0 ? options_.sweepMs : 1000;
        for (;;) {
            const std::uint64_t now = clock_->nowMs();
            if (activity() != seen) {
                seen = activity();
                quietSince = now;
            }
            if (waitDone(command, now - quietSince)) break;
            const std::uint64_t waited = now - start;
            if (waited >= command.timeoutMs) {
                std::cout << "wait-timeout " << waitName(command.waitFor) << std::endl;
                if (command.waitFor == WaitFor::Login) host_.tellNoAnswer();
                break;
            }
            int timeout = 0;
            std::uint64_t limit = command.timeoutMs - waited;
            if (command.waitFor == WaitFor::Quiet)
                limit = std::min(limit, command.quietMs - (now - quietSince));
            if (clock_->manual()) {
                timeout = kManualWaitRealMs;
            } else {
                const int timers = pollTimeout();
                timeout = limit > INT_MAX ? INT_MAX : static_cast<int>(limit);
                if (timers >= 0 && timers < timeout) timeout = timers;
            }
            const int ready = pollOnce(false, timeout, nullptr);
            if (ready < 0) {
                pollFailed_ = quit_ = true;
                return;
            }
            if (ready == 0 && clock_->manual()) clock_->advanceMs(std::min(step, limit));
            runTimers();
        }
        if (command.waitFor == WaitFor::Data)
            dataWaited_ = std::min(host_.dataBlocks, dataWaited_ + command.count);
    }

    static const char* waitName(WaitFor what) {
        switch (what) {
        case WaitFor::Login: return "login";
        case WaitFor::Data: return "data";
        case WaitFor::Quiet: return "quiet";
        }
        return "";
    }

    void printStatistics() {
        for (const std::string& line : statisticsLines(kestrune::statistics(host_)))
            std::cout << line << '\n';
        std::cout << std::flush;
    }

    void readInput() {
        char buffer[4096];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        // Timers run after each line, so that "advance" takes effect before the next command.
        auto handle = [this](std::string_view line) {
            if (quit_) return;
            execute(line);
            runTimers();
        };
        if (n > 0) {
            lines_.feed(buffer, static_cast<std::size_t>(n), handle);
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            lines_.finish(handle);
            quit_ = true;
        }
    }

    void execute(std::string_view line) {
        const ParseResult parsed = parseCommand(line, parseOptions_);
        if (!parsed.ok) {
            printError(parsed.error);
            return;
        }
        const Command& command = parsed.command;
        switch (command.kind) {
        case CommandKind::Empty: break;
        case CommandKind::Send: {
            // The library only reads the block; its signature predates const.
            std::vector<std::uint8_t> block = command.block;
            host_.UDP_SendDataToServer(block.empty() ? nullptr : block.data(),
                                       static_cast<unsigned short>(block.size()), command.code1,
                                       command.code2);
            break;
        }
        case CommandKind::KeepAlive: host_.UDP_SendKeepActive(); break;
        case CommandKind::Sweep: host_.UDP_CheckSendQueue(); break;
        case CommandKind::NetCut: std::cout << netCutLine(host_.UDP_NetCut()) << std::endl; break;
        case CommandKind::Stats: printStatistics(); break;
        case CommandKind::Wait: wait(command); break;
        case CommandKind::Logout: host_.UDP_Logout(); break;
        case CommandKind::Login: login(); break;
        case CommandKind::Quit: quit_ = true; break;
        case CommandKind::Advance: clock_->advance(command.seconds); break;
        }
    }

    void runTimers() {
        const std::uint64_t now = clock_->nowMs();
        if (sweepTimer_.fire(now)) host_.UDP_CheckSendQueue();
        if (keepAliveTimer_.fire(now)) host_.UDP_SendKeepActive();
    }

    const ClientOptions& options_;
    std::unique_ptr<HostClock> clock_; // before host_: the library reads it from its construction
    PeriodicTimer sweepTimer_;
    PeriodicTimer keepAliveTimer_;
    ParseOptions parseOptions_;
    ClientHost host_;
    LineReader lines_;
    const LoginKey* key_ = nullptr;
    std::uint64_t dataWaited_ = 0; // the data blocks that earlier waits waited for
    bool quit_ = false;
    bool pollFailed_ = false;
};

int clientMain(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    const OptionsParse parsed = parseClientOptions(args, manualClockBuild());
    if (!parsed.ok) {
        printError(parsed.error);
        return kExitUsage;
    }
    const ClientOptions& options = parsed.options;
    if (options.help) {
        std::cout << clientUsage(manualClockBuild()) << std::flush;
        return 0;
    }
    if (options.version) {
        std::cout << tools::versionText("kestrune-client") << std::flush;
        return 0;
    }

    LoginKey key;
    std::string error;
    if (!loadKey(options.haveKeyFile, options.keyFile, &key, &error)) {
        printError(error);
        return kExitUsage;
    }

    // A reader that went away must not kill the client in the middle of a line.
    ::signal(SIGPIPE, SIG_IGN);

    // Before the login: the capture starts with the login packet.
    ClientCapture capture;
    if (!options.pcap.empty() && !capture.start(options.pcap, &error)) {
        printError("--pcap: " + error);
        return kExitUsage;
    }

    GbkToUtf8 converter;
    if (options.debug) kestrune_set_debug_output(showDebugText, &converter);
    int status = 0;
    {
        Client client(options, makeHostClock(options.manualClock));
        status = client.run(key);
    }
    kestrune_set_debug_output(nullptr, nullptr);
    return status;
}

} // namespace

} // namespace kestrune::client

int main(int argc, char** argv) { return kestrune::client::clientMain(argc, argv); }
