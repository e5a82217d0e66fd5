// kestrune-server: the reference server on one datagram socket and one poll loop. Datagrams come
// in and go out in batches; incoming ones pass the "in" link, answers the "out" link (both
// bypassed when the network is perfect). The event lines go to standard output without ever
// waiting for its reader.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/host_clock.h"
#include "common/text_parse.h"
#include "common/tool_version.h"
#include "server/posix/batch_socket.h"
#include "server/body_decryptor.h"
#include "server/server_engine.h"
#include "server/log_output.h"
#include "server/lossy_link.h"
#include "server/server_capture.h"
#include "server/server_options.h"

namespace kestrune::server {

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitFailure = 1;
// Batches taken in one turn of the loop before the timers get their turn.
constexpr int kBatchesPerTurn = 16;
constexpr std::size_t kMaxInputLine = 256;

// The handler does no more than set this flag, since little else is allowed inside a signal
// handler. The loop tests it once a turn.
volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int) { stopRequested = 1; }

// The second field of statm counts resident pages, hence the scaling: 2500 pages of 4096 bytes
// give 10000. An unreadable file gives 0 rather than an error.
std::uint64_t residentKilobytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    if (!(statm >> size >> resident)) return 0;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) / 1024;
}

// What to change when the address cannot be bound, where the reason tells.
std::string bindHint(int reason) {
    switch (reason) {
    case EADDRINUSE: return " (choose another --port, or 0)";
    case EACCES: return " (choose a --port from 1024, or 0)";
    case EADDRNOTAVAIL: return " (--bind must be an address of this host, such as 127.0.0.1)";
    default: return "";
    }
}

// NAME=VALUE pairs, as the client's stats lines are written; the names are those of the
// server's first stats lines.
std::string statsLine(const ServerEngine& server, const BatchSocket& socket, const LogOutput& log) {
    const EngineStats& s = server.stats();
    const std::pair<const char*, std::uint64_t> pairs[] = {
        {"sessions", server.sessionCount()},
        {"pending", s.pending},
        {"refused-logins", s.refusedLogins},
        {"stale-logins", s.staleLogins},
        {"refused-takeover", s.refusedTakeover},
        {"over-budget", s.overBudget},
        {"expired", s.expired},
        {"resends", s.resends},
        {"given-up", s.givenUp},
        {"withheld", s.withheld},
        {"busy", s.busy},
        {"too-old", s.tooOld},
        {"send-failures", socket.sendFailures()},
        {"lines-dropped", log.dropped()},
        {"rss-kb", residentKilobytes()}};
    std::string line = "stats";
    for (const auto& [name, value] : pairs) line += std::string(" ") + name + "=" + std::to_string(value);
    return line;
}

// "advance SECONDS" lines on standard input, for the manual clock of the test build.
class ClockInput {
public:
    ClockInput(tools::HostClock& clock, LogOutput& log) : clock_(clock), log_(log) {}
    bool open() const { return open_; }
    // Reads what is there; false at the end of input.
    void read() {
        char bytes[512];
        const ssize_t n = ::read(STDIN_FILENO, bytes, sizeof bytes);
        // An interrupted read leaves the input open, and the next turn of the loop tries again.
        if (n < 0 && errno == EINTR) return;
        // End of input and read errors both close the input for good. The loop then stops watching
        // it; otherwise poll would keep reporting it and return at once every turn.
        if (n <= 0) {
            open_ = false;
            return;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (bytes[i] != '\n') {
                // Storage stops at 257 characters, one over the limit, which is enough for handle
                // to tell a line that is too long from one of exactly 256. The rest of such a line
                // is skipped up to its newline.
                if (line_.size() <= kMaxInputLine) line_.push_back(bytes[i]);
                continue;
            }
            // One read may bring several lines or part of one. A partial line stays in line_ until
            // a later read brings its newline.
            handle(line_);
            line_.clear();
        }
    }

private:
    void handle(std::string_view line) {
        constexpr std::string_view kAdvance = "advance ";
        std::uint64_t seconds = 0;
        // The order of the tests matters: the second substr throws if the line is shorter than the
        // prefix, so it runs only once the prefix has matched.
        if (line.size() <= kMaxInputLine && line.substr(0, kAdvance.size()) == kAdvance &&
            tools::parseUnsigned(line.substr(kAdvance.size()), 86'400'000, &seconds)) {
            clock_.advance(seconds);
            // A line for each, so that whoever moves the clock knows when it has moved.
            log_.line("clock advanced " + std::to_string(seconds) + " s");
            return;
        }
        std::cerr << "error: expected \"advance SECONDS\", got " << tools::printable(line) << std::endl;
    }

    tools::HostClock& clock_;
    LogOutput& log_;
    std::string line_;
    bool open_ = true;
};

int serverMain(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const ServerOptionsParse parsed = parseServerOptions(args, tools::manualClockBuild());
    if (!parsed.ok) {
        std::cerr << "error: " << parsed.error << std::endl;
        return kExitUsage;
    }
    const ServerOptions& options = parsed.options;
    if (options.help) {
        std::cout << serverUsage(tools::manualClockBuild()) << std::flush;
        return 0;
    }
    if (options.version) {
        std::cout << tools::versionText("kestrune-server") << std::flush;
        return 0;
    }
    if (!BodyDecryptor::prepareTables()) {
        std::cerr << "error: the cipher tables could not be made" << std::endl;
        return kExitFailure;
    }

    // Before the "listening" line: whoever reads it may stop the server right away.
    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);
    std::signal(SIGPIPE, SIG_IGN); // a reader that went away must not end the server

    const std::unique_ptr<tools::HostClock> clock = tools::makeHostClock(options.manualClock);
    const std::uint64_t seed = options.haveSeed ? options.seed
                                                : (std::uint64_t{std::random_device{}()} << 32 |
                                                   std::random_device{}());
    auto socket = std::make_unique<BatchSocket>();
    if (!socket->open(options.bind, options.port)) {
        std::cerr << "error: cannot bind " << options.bind << ":" << options.port << ": ";
        if (socket->refusal()) std::cerr << socket->refusal();
        else std::cerr << std::strerror(socket->error()) << bindHint(socket->error());
        std::cerr << std::endl;
        return kExitFailure;
    }
    ServerCapture capture;
    std::string captureError;
    if (!options.pcap.empty() &&
        !capture.open(options.pcap, options.bind, socket->localPort(), &captureError)) {
        std::cerr << "error: --pcap: " << captureError << std::endl;
        return kExitUsage; // a path the client would refuse as well, with the same status
    }
    LogOutput log(STDOUT_FILENO);
    log.line("listening " + options.bind + ":" + std::to_string(socket->localPort()));
    log.line("seed " + std::to_string(seed));

    std::uint64_t events = 0;
    ServerEngine::Log eventLog;
    if (!options.quiet) {
        eventLog = [&log, &events, every = options.logEvery](const std::string& line) {
            if (events++ % every == 0) log.line(line);
        };
    }
    const bool perfectNetwork = options.faults.none();

    LossyLink outgoing(
        "out", options.faults, seed,
        [&socket](const Datagram& datagram) {
            socket->send(datagram.peer, datagram.bytes.data(), datagram.bytes.size());
        },
        eventLog);
    ServerEngine server(
        options.echo,
        [&](const Endpoint& to, const std::uint8_t* bytes, std::size_t n) {
            capture.sent(to, bytes, n);
            if (perfectNetwork) return socket->send(to, bytes, n);
            outgoing.pass(Datagram{to, std::vector<std::uint8_t>(bytes, bytes + n)}, clock->nowMs());
        },
        eventLog, seed);
    LossyLink incoming(
        "in", options.faults, seed,
        [&](const Datagram& datagram) {
            capture.received(datagram.peer, datagram.bytes.data(), datagram.bytes.size());
            server.receive(datagram.peer, datagram.bytes.data(), datagram.bytes.size(), clock->nowMs());
        },
        eventLog);

    ClockInput input(*clock, log);
    const std::uint64_t statsMs = options.statsSeconds * 1000;
    std::uint64_t nextStats = clock->nowMs() + statsMs;

    while (!stopRequested) {
        std::optional<std::uint64_t> due = server.nextDue();
        for (const std::optional<std::uint64_t>& other : {incoming.nextDue(), outgoing.nextDue()})
            if (other && (!due || *other < *due)) due = other;
        if (statsMs > 0 && (!due || nextStats < *due)) due = nextStats;
        // Bounded so that a stop request is seen even if a signal slips in before the wait; a
        // manual clock only moves on input, so its timers never shorten the wait.
        int timeout = 200;
        if (due && !clock->manual()) {
            const std::uint64_t now = clock->nowMs();
            const std::uint64_t left = *due > now ? *due - now : 0;
            if (left < static_cast<std::uint64_t>(timeout)) timeout = static_cast<int>(left);
        }
        pollfd watched[3];
        nfds_t count = 0;
        watched[count++] = {socket->descriptor(), POLLIN, 0};
        const nfds_t logSlot = log.pending() ? count++ : 3;
        if (logSlot < 3) watched[logSlot] = {log.pollDescriptor(), POLLOUT, 0};
        const nfds_t inputSlot = options.manualClock && input.open() ? count++ : 3;
        if (inputSlot < 3) watched[inputSlot] = {STDIN_FILENO, POLLIN, 0};
        if (::poll(watched, count, timeout) < 0 && errno != EINTR) {
            std::cerr << "error: waiting for datagrams failed" << std::endl;
            return kExitFailure;
        }

        if (watched[0].revents & POLLIN) {
            for (int batch = 0; batch < kBatchesPerTurn; ++batch) {
                const std::size_t n = socket->receive();
                const std::uint64_t now = clock->nowMs();
                for (std::size_t i = 0; i < n; ++i) {
                    // A datagram cut at kSlot bytes is still longer than any datagram: the
                    // engine refuses it as such.
                    const std::uint8_t* bytes = socket->received(i);
                    const std::size_t length = socket->receivedLength(i);
                    if (perfectNetwork) {
                        capture.received(socket->sender(i), bytes, length);
                        server.receive(socket->sender(i), bytes, length, now);
                    } else {
                        incoming.pass(Datagram{socket->sender(i),
                                               std::vector<std::uint8_t>(bytes, bytes + length)},
                                      now);
                    }
                }
                socket->flush();
                if (n < BatchSocket::kBatch) break;
            }
        }
        if (inputSlot < 3 && (watched[inputSlot].revents & (POLLIN | POLLHUP))) input.read();

        const std::uint64_t now = clock->nowMs();
        incoming.tick(now);
        server.tick(now);
        outgoing.tick(now);
        socket->flush();
        if (statsMs > 0 && now >= nextStats) {
            log.line(statsLine(server, *socket, log));
            nextStats = now + statsMs;
        }
        log.flush();
    }
    log.line(statsLine(server, *socket, log));
    log.line("stopped");
    log.drain(1000);
    return 0;
}

} // namespace

} // namespace kestrune::server

int main(int argc, char** argv) { return kestrune::server::serverMain(argc, argv); }
