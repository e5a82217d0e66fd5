// kestrune-load: many clients against one server, for load runs and soak runs. One thread and
// one poll loop over every client's socket; the library's send-queue sweep runs once a second,
// as a host would run it.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "cipher/payload_cipher.h"
#include "common/line_tally.h"
#include "load/load_client.h"
#include "load/load_options.h"
#include "load/load_report.h"
#include "common/tool_version.h"
#include "platform/platform.h"

namespace kestrune::load {

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The handler only sets a flag, one of the few things a signal handler may do portably. run()
// reads it once per turn, so a stopped run still gets its logouts and its summary.
volatile std::sig_atomic_t stopRequested = 0;
void requestStop(int) { stopRequested = 1; }

// A steady clock, so a change of the wall clock cannot bend latencies or due times.
std::uint64_t nowUs() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

// Raises the soft limit as far as the hard limit lets it, and never lowers it: 100 clients want
// 164 descriptors. A failure is not reported here; makeClients then stops at the client that gets
// no socket.
void raiseDescriptorLimit(std::uint32_t needed) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t wanted = static_cast<rlim_t>(needed) + 64;
    if (limit.rlim_cur >= wanted) return;
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::string addressText(const std::uint8_t address[4]) {
    return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." + std::to_string(address[2]) +
           "." + std::to_string(address[3]);
}

double percentileMs(const std::vector<std::uint32_t>& sorted, double p) {
    if (sorted.empty()) return 0;
    // Nearest rank, rounded by the + 0.5: of 100 values, p 0.99 gives 98.51, so index 98, the
    // second largest. The values must be in ascending order.
    const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(at, sorted.size() - 1)] / 1000.0;
}

// A file of --json or --histogram, opened before the run so that a path that cannot be written
// is told before the clients start.
class ReportFile {
public:
    ~ReportFile() {
        if (file_) std::fclose(file_);
    }
    bool open(const char* option, const std::string& path) {
        if (path.empty()) return true;
        file_ = std::fopen(path.c_str(), "w");
        if (!file_)
            std::cerr << "error: " << option << ": cannot write " << path << ": " << std::strerror(errno)
                      << std::endl;
        return file_ != nullptr;
    }
    bool isOpen() const { return file_ != nullptr; }
    void write(const std::string& text) {
        if (!file_) return;
        std::fwrite(text.data(), 1, text.size(), file_);
        std::fflush(file_); // a line a second, readable while the run goes on
    }
    // False (with the reason on standard error) when what was written did not all reach it.
    bool close(const char* option, const std::string& path) {
        if (!file_) return true;
        const bool failed = std::ferror(file_) != 0;
        const bool closeFailed = std::fclose(file_) != 0;
        file_ = nullptr;
        if (failed || closeFailed)
            std::cerr << "error: " << option << ": writing " << path << " failed" << std::endl;
        return !failed && !closeFailed;
    }

private:
    std::FILE* file_ = nullptr;
};

class LoadRun {
public:
    LoadRun(const LoadOptions& options, std::uint64_t seed) : options_(options), seed_(seed) {}

    // False (with a message) when a report file cannot be written.
    bool openReports();
    int run();

private:
    bool makeClients();
    void reportNoSocket(std::uint32_t index, std::size_t made, int reason) const;
    void turn(std::uint64_t now, bool sending);
    // The line (and JSON object) of the interval that ends now.
    void progress(std::uint64_t now, bool draining);
    void drainStarts(std::uint64_t now);
    std::uint64_t outstanding() const;
    std::uint32_t clientsIn() const;
    bool everyClientLoggedIn() const;
    int summary(std::uint64_t now, std::uint64_t sendingEndUs);

    LoadOptions options_;
    std::uint64_t seed_;
    EchoTally tally_;
    std::vector<std::unique_ptr<LoadClient>> clients_;
    std::vector<pollfd> watched_;
    std::vector<std::uint64_t> loginAtUs_;
    std::vector<std::uint64_t> sendFromUs_; // when each client's login was answered
    std::uint64_t startUs_ = 0;
    std::uint64_t lastEchoed_ = 0;
    std::uint64_t lastProgressUs_ = 0;
    std::uint64_t drainStartUs_ = 0;
    std::vector<Sample> samples_;
    ReportFile json_;
    ReportFile histogram_;
    // Points to a local of run(), so progress and summary may only be called from there.
    LineTally* lines_ = nullptr;
};

bool LoadRun::openReports() {
    return json_.open("--json", options_.jsonPath) && histogram_.open("--histogram", options_.histogramPath);
}

bool LoadRun::makeClients() {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(options_.port);
    std::memcpy(&server.sin_addr, options_.address, sizeof options_.address);
    std::mt19937_64 random(seed_);
    const auto blocks = static_cast<std::uint64_t>(options_.rate * static_cast<double>(options_.durationS)) + 2;
    for (std::uint32_t i = 0; i < options_.clients; ++i) {
        std::uint8_t key[8];
        const std::uint64_t bits = random();
        for (int b = 0; b < 8; ++b) key[b] = static_cast<std::uint8_t>(bits >> (8 * b));
        auto client = std::make_unique<LoadClient>(i, server, key, 1000 + i, options_.size, blocks, tally_);
        // The client's socket, bind or connect left its reason in errno.
        const int reason = errno;
        if (!client->ok()) {
            // The run ends here: the sockets made go first, so that reporting does not find the
            // descriptors used up (a sanitizer's checks need one).
            const std::size_t made = clients_.size();
            clients_.clear();
            watched_.clear();
            reportNoSocket(i, made, reason);
            return false;
        }
        clients_.push_back(std::move(client));
        watched_.push_back({clients_.back()->descriptor(), POLLIN, 0});
        // Spread over the ramp, so that the logins do not arrive as one burst.
        sendFromUs_.push_back(0);
        loginAtUs_.push_back(static_cast<std::uint64_t>(options_.rampS * 1e6 * i / options_.clients));
    }
    return true;
}

void LoadRun::reportNoSocket(std::uint32_t index, std::size_t made, int reason) const {
    std::cerr << "error: no socket for client " << index << " to " << addressText(options_.address) << ":"
              << options_.port << " (" << made << " made): " << std::strerror(reason);
    // Only when the descriptors ran out is the limit on them the thing to change.
    if (reason == EMFILE || reason == ENFILE) std::cerr << "; raise the limit on open files";
    std::cerr << std::endl;
}

// Blocks the library gave up, or whose echo was wrong, stay in this count, so one of them can make
// the drain last its full time.
std::uint64_t LoadRun::outstanding() const {
    std::uint64_t n = 0;
    for (const auto& client : clients_) n += client->outstanding();
    return n;
}

std::uint32_t LoadRun::clientsIn() const {
    std::uint32_t in = 0;
    for (const auto& client : clients_) in += client->loggedIn() ? 1 : 0;
    return in;
}

bool LoadRun::everyClientLoggedIn() const {
    for (const auto& client : clients_)
        if (!client->everLoggedIn()) return false;
    return true;
}

// The words after the time are the line's words since the first version: readers parse them.
void LoadRun::progress(std::uint64_t now, bool draining) {
    Sample sample;
    sample.atS = static_cast<double>(now - startUs_) / 1e6;
    sample.lengthS = static_cast<double>(now - lastProgressUs_) / 1e6;
    sample.draining = draining;
    sample.clientsIn = clientsIn();
    sample.echoesInInterval = tally_.echoed - lastEchoed_;
    sample.echoes = tally_.echoed;
    sample.outstanding = outstanding();
    sample.resends = lines_->retransmitLines;
    sample.givenUp = lines_->timeOutLines;
    sample.wrong = tally_.wrong;
    sample.duplicated = tally_.duplicated;
    const bool whole = now - lastProgressUs_ >= 999'000;
    // Whole seconds in whole numbers; the part of a second the run ended in as it was, with
    // its echoes per second made up from the part.
    const auto time = [whole](std::uint64_t us) {
        char text[32];
        if (whole) std::snprintf(text, sizeof text, "%" PRIu64, (us + 500'000) / 1'000'000);
        else std::snprintf(text, sizeof text, "%.1f", static_cast<double>(us) / 1e6);
        return std::string(text);
    };
    std::string when = "t " + time(now - startUs_) + "/" + std::to_string(options_.durationS) + " s";
    if (draining) when += " drain " + time(now - drainStartUs_) + "/" + std::to_string(options_.drainS) + " s";
    const double perSecond = static_cast<double>(sample.echoesInInterval) / std::max(sample.lengthS, 1e-3);
    std::printf("%s: clients %u/%u echoes/s %.0f echoes %" PRIu64 " outstanding %" PRIu64 " resends %" PRIu64
                " given-up %" PRIu64 " wrong %" PRIu64 " duplicated %" PRIu64 "\n",
                when.c_str(), sample.clientsIn, options_.clients, perSecond, sample.echoes,
                sample.outstanding, sample.resends, sample.givenUp, sample.wrong, sample.duplicated);
    std::fflush(stdout);
    json_.write(sampleJson(sample, options_.durationS) + "\n");
    samples_.push_back(sample);
    lastEchoed_ = tally_.echoed;
    lastProgressUs_ = now;
}

void LoadRun::drainStarts(std::uint64_t now) {
    drainStartUs_ = now;
    const std::uint32_t waiting = options_.clients - std::min(options_.clients, [this] {
        std::uint32_t n = 0;
        for (const auto& client : clients_) n += client->everLoggedIn() ? 1 : 0;
        return n;
    }());
    std::printf("drain: the sending is over at %.1f s; waiting at most %" PRIu64 " s: outstanding %" PRIu64
                " not-logged-in %u\n",
                static_cast<double>(now - startUs_) / 1e6, options_.drainS, outstanding(), waiting);
    std::fflush(stdout);
}

void LoadRun::turn(std::uint64_t now, bool sending) {
    const int ready = ::poll(watched_.data(), watched_.size(), 1);
    // Read again after the wait, so that latencies include the time spent in poll.
    const std::uint64_t after = nowUs();
    if (ready > 0)
        for (std::size_t i = 0; i < watched_.size(); ++i)
            if (watched_[i].revents & POLLIN) clients_[i]->receiveAll(after);
    const std::uint64_t elapsed = now - startUs_;
    for (std::size_t i = 0; i < clients_.size(); ++i) {
        LoadClient& client = *clients_[i];
        // Setting the entry to 0 makes this branch run once per client; later logins go through
        // the next one.
        if (loginAtUs_[i] != 0 && elapsed >= loginAtUs_[i]) {
            loginAtUs_[i] = 0;
            client.login();
        } else if (loginAtUs_[i] == 0 && client.blocksSent() == 0 && !client.loggedIn() &&
                   !client.loginPending() && elapsed > 0) {
            client.login(); // the library gave the login up: another one
        }
        if (!sending || !client.loggedIn() || options_.rate <= 0) continue;
        if (sendFromUs_[i] == 0) sendFromUs_[i] = now;
        // Block k is due at the client's start plus k / rate.
        const double since = static_cast<double>(now - sendFromUs_[i]) / 1e6;
        // The + 1 makes block 0 due at once: at 10 blocks/s, 0.25 s gives 2 + 1 = 3, for blocks 0,
        // 1 and 2.
        const auto due = static_cast<std::uint64_t>(since * options_.rate) + 1;
        // Catches up after a slow turn by sending all that is due, without waiting for echoes;
        // sendBlock ends it when the slots run out.
        while (client.blocksSent() < due && client.sendBlock(now)) {
        }
    }
}

int LoadRun::run() {
    raiseDescriptorLimit(options_.clients);
    if (initCipher(0) != 0) {
        std::cerr << "error: the cipher tables could not be made" << std::endl;
        return kExitFailure;
    }
    if (!makeClients()) return kExitFailure;
    // The library's transport lines, counted instead of printed: a thousand clients would bury
    // the generator's own lines under them.
    LineTally lines;
    lines_ = &lines;
    for (std::size_t i = 0; i < loginAtUs_.size(); ++i) loginAtUs_[i] = loginAtUs_[i] == 0 ? 1 : loginAtUs_[i];

    startUs_ = lastProgressUs_ = nowUs();
    const std::uint64_t endUs = startUs_ + options_.durationS * 1'000'000;
    std::uint64_t nextSecond = startUs_ + 1'000'000;
    std::uint64_t now = startUs_;
    bool sending = true;
    std::uint64_t drainUntil = 0;
    while (!stopRequested) {
        now = nowUs();
        if (sending && now >= endUs) {
            // The second that ends the sending is a sending second.
            if (now >= nextSecond) {
                progress(now, false);
                nextSecond += 1'000'000;
            }
            sending = false;
            drainUntil = now + options_.drainS * 1'000'000;
            drainStarts(now);
        }
        // Echoes and the answers to late logins are waited for alike.
        if (!sending && (now >= drainUntil || (outstanding() == 0 && everyClientLoggedIn()))) break;
        turn(now, sending);
        if (now >= nextSecond) {
            // Once a second, as a host sweeps: resends after 10 s, give-ups after 30 s.
            for (const auto& client : clients_) client->checkSendQueue();
            progress(now, !sending);
            nextSecond += 1'000'000;
        }
    }
    // The part of a second the run ended in has its line too, unless it is a moment that
    // changed nothing.
    if (now >= lastProgressUs_ + 100'000 || tally_.echoed != lastEchoed_) progress(now, !sending);
    if (stopRequested) {
        std::printf("stopped at %.1f s: the summary counts the time until the stop\n",
                    static_cast<double>(now - startUs_) / 1e6);
        std::fflush(stdout);
    }
    for (const auto& client : clients_) client->logout();
    const int status = summary(now, std::min(now, endUs));
    lines_ = nullptr;
    return status;
}

int LoadRun::summary(std::uint64_t now, std::uint64_t sendingEndUs) {
    std::uint32_t in = 0;
    for (const auto& client : clients_) in += client->everLoggedIn() ? 1 : 0;
    std::vector<std::uint32_t>& latency = tally_.latencyUs;
    std::sort(latency.begin(), latency.end());
    RunSummary report;
    report.clients = options_.clients;
    report.loggedIn = in;
    report.logins = tally_.logins;
    report.sent = tally_.sent;
    report.echoed = tally_.echoed;
    report.wrong = tally_.wrong;
    report.duplicated = tally_.duplicated;
    report.resends = lines_->retransmitLines;
    report.givenUp = lines_->timeOutLines;
    report.sendingS = static_cast<double>(sendingEndUs - startUs_) / 1e6;
    report.elapsedS = static_cast<double>(now - startUs_) / 1e6;
    report.p50Ms = percentileMs(latency, 0.50);
    report.p99Ms = percentileMs(latency, 0.99);
    report.maxMs = latency.empty() ? 0.0 : latency.back() / 1000.0;
    report.seed = seed_;
    report.interrupted = stopRequested != 0;
    report.server = addressText(options_.address) + ":" + std::to_string(options_.port);
    std::printf("summary: clients %u logged-in %u logins %" PRIu64 " sent %" PRIu64 " echoed %" PRIu64
                " missing %" PRIu64 " wrong %" PRIu64 " duplicated %" PRIu64 " resends %" PRIu64
                " given-up %" PRIu64 " echoes/s %.1f latency-ms p50 %.3f p99 %.3f max %.3f (%.1f s, seed %" PRIu64
                ")\n",
                options_.clients, in, tally_.logins, tally_.sent, tally_.echoed, tally_.sent - tally_.echoed,
                tally_.wrong, tally_.duplicated, lines_->retransmitLines, lines_->timeOutLines,
                report.echoesPerSecond(), report.p50Ms, report.p99Ms, report.maxMs, report.elapsedS, seed_);
    const bool bad = !failureReasons(report).empty();
    std::printf("%s\n", resultLine(report).c_str());
    std::fflush(stdout);
    LatencyHistogram buckets;
    for (const std::uint32_t us : latency) buckets.add(us);
    json_.write(summaryJson(report, buckets) + "\n");
    histogram_.write(histogramSvg(buckets, samples_, report, options_.durationS));
    const bool written = json_.close("--json", options_.jsonPath) &
                         histogram_.close("--histogram", options_.histogramPath);
    return bad || !written ? kExitFailure : 0;
}

int loadMain(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const LoadOptionsParse parsed = parseLoadOptions(args);
    if (!parsed.ok) {
        std::cerr << "error: " << parsed.error << std::endl;
        return kExitUsage;
    }
    if (parsed.options.help) {
        std::cout << loadUsage() << std::flush;
        return 0;
    }
    if (parsed.options.version) {
        std::cout << tools::versionText("kestrune-load") << std::flush;
        return 0;
    }
    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);
    const std::uint64_t seed = parsed.options.haveSeed
                                   ? parsed.options.seed
                                   : (std::uint64_t{std::random_device{}()} << 32 | std::random_device{}());
    std::srand(static_cast<unsigned>(seed)); // the session ids and sequence bases
    std::printf("kestrune-load: %u clients, %.3g blocks/s each, blocks of 0 to %u bytes, %" PRIu64
                " s, server %s:%u, seed %" PRIu64 "\n",
                parsed.options.clients, parsed.options.rate, parsed.options.size, parsed.options.durationS,
                addressText(parsed.options.address).c_str(), parsed.options.port, seed);
    std::fflush(stdout);
    LoadRun run(parsed.options, seed);
    if (!run.openReports()) return kExitUsage;
    return run.run();
}

} // namespace

} // namespace kestrune::load

int main(int argc, char** argv) { return kestrune::load::loadMain(argc, argv); }
