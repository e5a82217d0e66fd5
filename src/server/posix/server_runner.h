// The I/O around the engine for the library's server (kestrune/server.h): one shard per socket,
// each an engine of its own with its socket, its clock reading and an inbox. A shard is driven
// by one thread at a time (the dispatch caller's, or its own in run); that thread alone touches
// its engine. What other threads ask of a shard (a send, an end) goes through its inbox, which
// wakes the shard's poll; what they read of it (the statistics) from a copy made after each turn.
//
// Handles name their shard in their top byte, so that a send finds its session's shard at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/lossy_link.h"
#include "server/posix/batch_socket.h"
#include "server/server_engine.h"

namespace kestrune::server {

struct RunnerOptions {
    EngineConfig engine;
    LinkFaults faults;
    std::uint64_t seed = 0;
    unsigned threads = 1;
};

// The program's side, as the engine sees it, with the runner's counters added to the engine's.
struct RunnerStats {
    EngineStats engine;
    std::uint64_t sessions = 0;
    std::uint64_t datagramsReceived = 0;
    std::uint64_t datagramsSent = 0;
    std::uint64_t sendFailures = 0;
};

class ServerRunner {
public:
    using Log = std::function<void(const std::string&)>;
    enum class Outcome { Done, NoSession, TooLong, Busy };

    // handler: called on the thread driving the session's shard. Not owned.
    ServerRunner(const RunnerOptions& options, EngineHandler* handler);
    ~ServerRunner();
    ServerRunner(const ServerRunner&) = delete;
    ServerRunner& operator=(const ServerRunner&) = delete;

    // Makes and binds the sockets: nullptr, or why not (and the system's error in *error).
    const char* open(const std::string& address, std::uint16_t port, int* error);
    std::uint16_t port() const { return port_; }

    // One turn on the caller's thread over every shard: what came within timeoutMs (negative:
    // until something comes or stop), and what fell due. The datagrams handled.
    std::size_t dispatch(int timeoutMs);
    // One thread per shard until stop(); false (at once) when a run is already under way.
    bool run();
    void stop();
    bool running() const { return running_.load(); }

    // Any thread. From the thread driving the session's shard the outcome is the engine's;
    // from another, the request is handed over (Done) and its outcome counted there.
    Outcome send(std::uint64_t session, std::uint16_t code1, std::uint16_t code2,
                 const std::uint8_t* block, std::uint16_t length);
    Outcome endSession(std::uint64_t session);

    // Only from the thread driving the session's shard (NotHere otherwise: the engine is that
    // thread's alone).
    enum class Lookup { Found, NoSession, NotHere };
    Lookup sessionInfo(std::uint64_t session, ServerEngine::SessionInfo* info) const;

    void setLog(Log log);
    RunnerStats stats();

private:
    struct Shard;
    Shard* shardOf(std::uint64_t session) const;
    void serve(Shard& shard);

    RunnerOptions options_;
    EngineHandler* handler_;
    std::vector<std::unique_ptr<Shard>> shards_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> running_{false};
};

} // namespace kestrune::server
