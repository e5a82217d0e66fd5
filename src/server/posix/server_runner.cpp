#include "server/posix/server_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace kestrune::server {

namespace {

// Batches taken in one turn before the timers get theirs (as kestrune-server).
constexpr int kBatchesPerTurn = 16;

struct Request {
    bool end = false;
    std::uint64_t session = 0;
    std::uint16_t code1 = 0;
    std::uint16_t code2 = 0;
    std::vector<std::uint8_t> block;
};

ServerRunner::Outcome outcomeOf(ServerEngine::SendResult result) {
    switch (result) {
    case ServerEngine::SendResult::Sent: return ServerRunner::Outcome::Done;
    case ServerEngine::SendResult::NoSession: return ServerRunner::Outcome::NoSession;
    case ServerEngine::SendResult::TooLong: return ServerRunner::Outcome::TooLong;
    case ServerEngine::SendResult::Busy:
    case ServerEngine::SendResult::OverBudget: return ServerRunner::Outcome::Busy;
    }
    return ServerRunner::Outcome::NoSession;
}

} // namespace

struct ServerRunner::Shard {
    Shard(unsigned shardIndex, const RunnerOptions& options, EngineHandler* handler)
        : index(shardIndex), perfect(options.faults.none()),
          start(std::chrono::steady_clock::now()), driver(std::this_thread::get_id()) {
        EngineConfig config = options.engine;
        config.handleBase = std::uint64_t{shardIndex} << 56;
        const std::uint64_t seed = options.seed + shardIndex;
        engine = std::make_unique<ServerEngine>(
            config,
            [this](const Endpoint& to, const std::uint8_t* bytes, std::size_t n) {
                if (perfect) return transmit(to, bytes, n);
                out->pass(Datagram{to, std::vector<std::uint8_t>(bytes, bytes + n)}, nowMs());
            },
            ServerEngine::Log(), seed);
        engine->setHandler(handler);
        if (!perfect) {
            out = std::make_unique<LossyLink>(
                "out", options.faults, seed,
                [this](const Datagram& d) { transmit(d.peer, d.bytes.data(), d.bytes.size()); },
                LossyLink::Log());
            in = std::make_unique<LossyLink>(
                "in", options.faults, seed,
                [this](const Datagram& d) {
                    engine->receive(d.peer, d.bytes.data(), d.bytes.size(), nowMs());
                },
                LossyLink::Log());
        }
    }
    ~Shard() {
        if (wake[0] >= 0) ::close(wake[0]);
        if (wake[1] >= 0) ::close(wake[1]);
    }

    std::uint64_t nowMs() const {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - start)
                                              .count());
    }
    void transmit(const Endpoint& to, const std::uint8_t* bytes, std::size_t n) {
        ++sent;
        socket.send(to, bytes, n);
    }
    bool drivenHere() const { return driver.load() == std::this_thread::get_id(); }

    // Milliseconds until something falls due, at most limit (negative: no limit).
    int waitFor(int limit) const {
        std::optional<std::uint64_t> due = engine->nextDue();
        for (const LossyLink* link : {in.get(), out.get()}) {
            if (!link) continue;
            const auto other = link->nextDue();
            if (other && (!due || *other < *due)) due = other;
        }
        if (!due) return limit;
        const std::uint64_t now = nowMs();
        const std::uint64_t left = *due > now ? *due - now : 0;
        if (limit >= 0 && left >= static_cast<std::uint64_t>(limit)) return limit;
        return left > 60'000 ? 60'000 : static_cast<int>(left);
    }

    void drainWake() {
        char bytes[64];
        while (::read(wake[0], bytes, sizeof bytes) > 0) {
        }
    }

    void drainInbox() {
        std::vector<Request> taken;
        {
            std::lock_guard<std::mutex> lock(inboxLock);
            taken.swap(inbox);
        }
        for (const Request& request : taken) {
            if (request.end) {
                engine->endSession(request.session);
                continue;
            }
            if (engine->sendTo(request.session, request.code1, request.code2, request.block.data(),
                               static_cast<std::uint16_t>(request.block.size()), nowMs()) !=
                ServerEngine::SendResult::Sent)
                ++handedOverRefused;
        }
    }

    // What came in and what fell due, on the driving thread: the datagrams handled.
    std::size_t turn() {
        driving = true;
        std::size_t handled = 0;
        drainInbox();
        for (int batch = 0; batch < kBatchesPerTurn; ++batch) {
            const std::size_t n = socket.receive();
            const std::uint64_t now = nowMs();
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint8_t* bytes = socket.received(i);
                const std::size_t length = socket.receivedLength(i);
                if (perfect) engine->receive(socket.sender(i), bytes, length, now);
                else in->pass(Datagram{socket.sender(i), std::vector<std::uint8_t>(bytes, bytes + length)}, now);
            }
            handled += n;
            socket.flush();
            if (n < BatchSocket::kBatch) break;
        }
        const std::uint64_t now = nowMs();
        if (in) in->tick(now);
        engine->tick(now);
        if (out) out->tick(now);
        socket.flush();
        received += handled;
        driving = false;
        std::lock_guard<std::mutex> lock(statsLock);
        snapshot = current();
        return handled;
    }

    RunnerStats current() const {
        RunnerStats stats;
        stats.engine = engine->stats();
        stats.sessions = engine->sessionCount();
        stats.datagramsReceived = received;
        stats.datagramsSent = sent;
        stats.sendFailures = socket.sendFailures();
        return stats;
    }

    unsigned index;
    bool perfect;
    std::chrono::steady_clock::time_point start;
    BatchSocket socket;
    int wake[2] = {-1, -1};
    std::unique_ptr<ServerEngine> engine;
    std::unique_ptr<LossyLink> in;
    std::unique_ptr<LossyLink> out;
    std::atomic<std::thread::id> driver;
    bool driving = false;
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
    std::uint64_t handedOverRefused = 0;
    std::mutex inboxLock;
    std::vector<Request> inbox;
    std::mutex statsLock;
    RunnerStats snapshot;
};

ServerRunner::ServerRunner(const RunnerOptions& options, EngineHandler* handler)
    : options_(options), handler_(handler) {
    if (options_.threads == 0) options_.threads = 1;
}

ServerRunner::~ServerRunner() = default;

const char* ServerRunner::open(const std::string& address, std::uint16_t port, int* error) {
    const bool shared = options_.threads > 1;
    for (unsigned i = 0; i < options_.threads; ++i) {
        auto shard = std::make_unique<Shard>(i, options_, handler_);
        if (!shard->socket.open(address, i == 0 ? port : port_, shared)) {
            *error = shard->socket.error();
            shards_.clear();
            return shard->socket.refusal() ? shard->socket.refusal()
                                           : "the socket could not be made or bound";
        }
        if (::pipe(shard->wake) != 0 || ::fcntl(shard->wake[0], F_SETFL, O_NONBLOCK) != 0 ||
            ::fcntl(shard->wake[1], F_SETFL, O_NONBLOCK) != 0) {
            *error = errno;
            shards_.clear();
            return "the server's wake-up pipe could not be made";
        }
        if (i == 0) port_ = shard->socket.localPort();
        shards_.push_back(std::move(shard));
    }
    return nullptr;
}

ServerRunner::Shard* ServerRunner::shardOf(std::uint64_t session) const {
    const std::uint64_t index = session >> 56;
    return index < shards_.size() ? shards_[index].get() : nullptr;
}

std::size_t ServerRunner::dispatch(int timeoutMs) {
    std::vector<pollfd> watched;
    int wait = timeoutMs;
    for (const auto& shard : shards_) {
        shard->driver = std::this_thread::get_id();
        watched.push_back({shard->socket.descriptor(), POLLIN, 0});
        watched.push_back({shard->wake[0], POLLIN, 0});
        wait = shard->waitFor(wait);
    }
    if (::poll(watched.data(), watched.size(), wait) < 0 && errno != EINTR) return 0;
    std::size_t handled = 0;
    for (const auto& shard : shards_) {
        shard->drainWake();
        handled += shard->turn();
    }
    return handled;
}

void ServerRunner::serve(Shard& shard) {
    shard.driver = std::this_thread::get_id();
    while (!stopping_.load()) {
        pollfd watched[2] = {{shard.socket.descriptor(), POLLIN, 0}, {shard.wake[0], POLLIN, 0}};
        ::poll(watched, 2, shard.waitFor(-1));
        if (watched[1].revents) shard.drainWake();
        shard.turn();
    }
}

bool ServerRunner::run() {
    if (running_.exchange(true)) return false;
    std::vector<std::thread> threads;
    try {
        for (std::size_t i = 1; i < shards_.size(); ++i)
            threads.emplace_back([this, i] { serve(*shards_[i]); });
    } catch (...) {
        // A thread the system would not start: those started stop again, and the caller hears.
        stop();
        for (std::thread& thread : threads) thread.join();
        stopping_ = false;
        running_ = false;
        throw;
    }
    serve(*shards_[0]);
    for (std::thread& thread : threads) thread.join();
    for (const auto& shard : shards_) shard->driver = std::this_thread::get_id();
    stopping_ = false; // this stop is used up
    running_ = false;
    return true;
}

void ServerRunner::stop() {
    stopping_ = true;
    for (const auto& shard : shards_) {
        const char byte = 1;
        (void)!::write(shard->wake[1], &byte, 1);
    }
}

ServerRunner::Outcome ServerRunner::send(std::uint64_t session, std::uint16_t code1,
                                         std::uint16_t code2, const std::uint8_t* block,
                                         std::uint16_t length) {
    Shard* shard = shardOf(session);
    if (!shard) return Outcome::NoSession;
    if (length > kMaxDatagram - kHeaderSize - 6) return Outcome::TooLong;
    if (shard->drivenHere()) {
        const Outcome outcome =
            outcomeOf(shard->engine->sendTo(session, code1, code2, block, length, shard->nowMs()));
        if (!shard->driving) shard->socket.flush();
        return outcome;
    }
    Request request;
    request.session = session;
    request.code1 = code1;
    request.code2 = code2;
    request.block.assign(block, block + length);
    {
        std::lock_guard<std::mutex> lock(shard->inboxLock);
        shard->inbox.push_back(std::move(request));
    }
    const char byte = 1;
    (void)!::write(shard->wake[1], &byte, 1);
    return Outcome::Done;
}

ServerRunner::Outcome ServerRunner::endSession(std::uint64_t session) {
    Shard* shard = shardOf(session);
    if (!shard) return Outcome::NoSession;
    if (shard->drivenHere()) {
        const bool ended = shard->engine->endSession(session);
        if (!shard->driving) shard->socket.flush();
        return ended ? Outcome::Done : Outcome::NoSession;
    }
    Request request;
    request.end = true;
    request.session = session;
    {
        std::lock_guard<std::mutex> lock(shard->inboxLock);
        shard->inbox.push_back(std::move(request));
    }
    const char byte = 1;
    (void)!::write(shard->wake[1], &byte, 1);
    return Outcome::Done;
}

ServerRunner::Lookup ServerRunner::sessionInfo(std::uint64_t session, ServerEngine::SessionInfo* info) const {
    const Shard* shard = shardOf(session);
    if (!shard) return Lookup::NoSession;
    if (!shard->drivenHere()) return Lookup::NotHere;
    const auto found = shard->engine->sessionInfo(session);
    if (!found) return Lookup::NoSession;
    *info = *found;
    return Lookup::Found;
}

void ServerRunner::setLog(Log log) {
    for (const auto& shard : shards_) shard->engine->setLog(log);
}

RunnerStats ServerRunner::stats() {
    RunnerStats total;
    for (const auto& shard : shards_) {
        RunnerStats one;
        if (shard->drivenHere() && !shard->driving) {
            one = shard->current();
        } else {
            std::lock_guard<std::mutex> lock(shard->statsLock);
            one = shard->snapshot;
        }
        total.engine += one.engine;
        total.sessions += one.sessions;
        total.datagramsReceived += one.datagramsReceived;
        total.datagramsSent += one.datagramsSent;
        total.sendFailures += one.sendFailures;
    }
    return total;
}

} // namespace kestrune::server
