// The C interface of the server (kestrune/server.h): the runner behind an opaque handle, the
// program's three handlers behind the engine's handler interface. Every entry point checks its
// arguments first and lets no exception out.
#include "kestrune/server.h"

#include <cstddef>
#include <cstring>
#include <new>
#include <random>
#include <string>

#include "module/last_error.h"
#include "server/posix/server_runner.h"

using kestrune::module::setLastError;
using namespace kestrune::server;

static_assert(KESTRUNE_SERVER_MAX_BLOCK == kestrune::kMaxDatagram - kestrune::kHeaderSize - 6,
              "the longest block is what one server data packet carries");
static_assert(KESTRUNE_SERVER_END_LOGOUT == static_cast<int>(EndReason::Logout) &&
                  KESTRUNE_SERVER_END_IDLE == static_cast<int>(EndReason::Idle) &&
                  KESTRUNE_SERVER_END_REPLACED == static_cast<int>(EndReason::Replaced) &&
                  KESTRUNE_SERVER_END_GIVEN_UP == static_cast<int>(EndReason::GivenUp) &&
                  KESTRUNE_SERVER_END_ENDED == static_cast<int>(EndReason::Ended),
              "the end reasons are the engine's");

namespace {

// The servers whose handlers run on this thread now (nested: a handler of one server may drive
// another).
thread_local int handlerDepth = 0;
thread_local const kestrune_server* innermost = nullptr;

class HandlerScope {
public:
    explicit HandlerScope(const kestrune_server* server) : outer_(innermost) {
        innermost = server;
        ++handlerDepth;
    }
    ~HandlerScope() {
        innermost = outer_;
        --handlerDepth;
    }
    HandlerScope(const HandlerScope&) = delete;
    HandlerScope& operator=(const HandlerScope&) = delete;

private:
    const kestrune_server* outer_;
};

} // namespace

struct kestrune_server final : EngineHandler {
    kestrune_server(const kestrune_server_handlers& given, void* userPointer, const RunnerOptions& options)
        : handlers(given), user(userPointer), runner(options, this) {}

    int onLogin(std::uint64_t session, std::uint32_t userId, const std::uint8_t key[8]) override {
        if (!handlers.on_login) return 0;
        HandlerScope scope(this);
        return handlers.on_login(user, session, userId, key);
    }
    void onData(std::uint64_t session, std::uint16_t code1, std::uint16_t code2,
                const std::uint8_t* data, std::uint16_t length) override {
        if (!handlers.on_data) return;
        HandlerScope scope(this);
        handlers.on_data(user, session, code1, code2, data, length);
    }
    void onEnd(std::uint64_t session, EndReason reason) override {
        if (!handlers.on_end) return;
        HandlerScope scope(this);
        handlers.on_end(user, session, static_cast<int>(reason));
    }

    kestrune_server_handlers handlers;
    void* user;
    ServerRunner runner;
    kestrune_server_log_callback logSink = nullptr;
    void* logUser = nullptr;
};

namespace {

int32_t succeed() { return setLastError(KESTRUNE_OK, ""); }

int32_t nullServer() { return setLastError(KESTRUNE_ERROR_ARGUMENT, "the server handle is null"); }

RunnerOptions runnerOptions(const kestrune_server_options& given) {
    RunnerOptions options;
    EngineConfig& engine = options.engine;
    if (given.max_sessions) engine.maxClients = given.max_sessions;
    if (given.idle_ms) engine.idleMs = given.idle_ms;
    if (given.resend_ms) engine.resendMs = given.resend_ms;
    if (given.max_resends) engine.maxResends = given.max_resends;
    if (given.max_unconfirmed) engine.maxUnconfirmed = given.max_unconfirmed;
    if (given.takeover_ms) engine.takeoverMs = given.takeover_ms;
    if (given.max_bytes_in_flight) engine.maxBytesInFlight = given.max_bytes_in_flight;
    options.threads = given.threads ? given.threads : 1;
    options.faults.loss = given.loss;
    options.faults.duplicate = given.duplicate;
    options.faults.reorder = given.reorder;
    options.faults.delayMs = given.delay_ms;
    options.faults.jitterMs = given.jitter_ms;
    options.seed = given.seed ? given.seed
                              : (std::uint64_t{std::random_device{}()} << 32 | std::random_device{}());
    return options;
}

bool probability(double p) { return p >= 0 && p <= 1; } // NaN fails both

// A size-versioned struct to the caller: as much of it as the caller's size says it knows, and
// that size.
template <typename Versioned>
int32_t copyOut(const Versioned& full, Versioned* out) {
    const uint32_t size = out->size < sizeof full ? out->size : static_cast<uint32_t>(sizeof full);
    std::memcpy(out, &full, size);
    out->size = size;
    return succeed();
}

int32_t servedAlready() {
    return setLastError(KESTRUNE_ERROR_STATE, "the server is being served by kestrune_server_run");
}

// KESTRUNE_OK when the calling thread may drive the server now (dispatch or run).
int32_t mayDrive(const kestrune_server* server) {
    if (!server) return nullServer();
    if (handlerDepth > 0)
        return setLastError(KESTRUNE_ERROR_STATE, "a server is not driven from inside a handler");
    if (server->runner.running()) return servedAlready();
    return KESTRUNE_OK;
}

} // namespace

extern "C" {

kestrune_server* kestrune_server_create(const char* bind, uint16_t port,
                                        const kestrune_server_handlers* handlers, void* user) {
    return kestrune_server_create_with(bind, port, handlers, user, nullptr);
}

kestrune_server* kestrune_server_create_with(const char* bind, uint16_t port,
                                             const kestrune_server_handlers* handlers, void* user,
                                             const kestrune_server_options* options) {
    constexpr std::size_t kHandlersUpToEnd =
        offsetof(kestrune_server_handlers, on_end) + sizeof(handlers->on_end);
    if (!bind) {
        setLastError(KESTRUNE_ERROR_ARGUMENT, "the bind address is null");
        return nullptr;
    }
    if (!handlers || handlers->size < kHandlersUpToEnd) {
        setLastError(KESTRUNE_ERROR_ARGUMENT,
                     "the handlers are null or their size is below that of the three handlers");
        return nullptr;
    }
    kestrune_server_options chosen{};
    if (options) {
        if (options->size < sizeof(uint32_t)) {
            setLastError(KESTRUNE_ERROR_ARGUMENT, "the options' size is not set");
            return nullptr;
        }
        std::memcpy(&chosen, options, options->size < sizeof chosen ? options->size : sizeof chosen);
    }
    chosen.size = sizeof chosen;
    if (!probability(chosen.loss) || !probability(chosen.duplicate) || !probability(chosen.reorder)) {
        setLastError(KESTRUNE_ERROR_ARGUMENT, "loss, duplicate and reorder are each between 0 and 1");
        return nullptr;
    }
    if (chosen.delay_ms > LinkFaults::kMaxDelayMs || chosen.jitter_ms > LinkFaults::kMaxDelayMs) {
        setLastError(KESTRUNE_ERROR_ARGUMENT, "delay_ms and jitter_ms are each at most 60000");
        return nullptr;
    }
    if (chosen.threads > 64) {
        setLastError(KESTRUNE_ERROR_ARGUMENT, "at most 64 threads");
        return nullptr;
    }
    kestrune_server_handlers copied{};
    std::memcpy(&copied, handlers, kHandlersUpToEnd);
    copied.size = sizeof copied;
    try {
        auto* server = new kestrune_server(copied, user, runnerOptions(chosen));
        int error = 0;
        if (const char* why = server->runner.open(bind, port, &error)) {
            delete server;
            setLastError(KESTRUNE_ERROR_SOCKET, why);
            return nullptr;
        }
        succeed();
        return server;
    } catch (...) {
        setLastError(KESTRUNE_ERROR_INTERNAL, "the library ran out of memory");
        return nullptr;
    }
}

int kestrune_server_port(const kestrune_server* server) {
    if (!server) return nullServer();
    succeed();
    return server->runner.port();
}

int kestrune_server_dispatch(kestrune_server* server, int timeout_ms) {
    if (const int32_t refused = mayDrive(server)) return refused;
    try {
        const std::size_t handled = server->runner.dispatch(timeout_ms);
        succeed();
        return handled > 0x7fffffff ? 0x7fffffff : static_cast<int>(handled);
    } catch (...) {
        return setLastError(KESTRUNE_ERROR_INTERNAL, "the library ran out of memory");
    }
}

int kestrune_server_run(kestrune_server* server) {
    if (const int32_t refused = mayDrive(server)) return refused;
    try {
        if (!server->runner.run()) return servedAlready();
        return succeed();
    } catch (...) {
        return setLastError(KESTRUNE_ERROR_INTERNAL, "the server's threads could not be started");
    }
}

int kestrune_server_stop(kestrune_server* server) {
    if (!server) return nullServer();
    server->runner.stop();
    return succeed();
}

int kestrune_server_send(kestrune_server* server, uint64_t session, uint16_t code1, uint16_t code2,
                         const uint8_t* data, uint16_t length) {
    if (!server) return nullServer();
    if (length > KESTRUNE_SERVER_MAX_BLOCK)
        return setLastError(KESTRUNE_ERROR_ARGUMENT, "the block is longer than one packet carries");
    if (!data && length > 0) return setLastError(KESTRUNE_ERROR_ARGUMENT, "the block is null");
    try {
        switch (server->runner.send(session, code1, code2, data, length)) {
        case ServerRunner::Outcome::Done: return succeed();
        case ServerRunner::Outcome::NoSession:
            return setLastError(KESTRUNE_ERROR_NO_SESSION, "no session has this handle");
        case ServerRunner::Outcome::TooLong:
            return setLastError(KESTRUNE_ERROR_ARGUMENT, "the block is longer than one packet carries");
        case ServerRunner::Outcome::Busy:
            return setLastError(KESTRUNE_ERROR_SERVER_FULL,
                                "the session's queue is full; send again once it has acknowledged");
        }
        return succeed();
    } catch (...) {
        return setLastError(KESTRUNE_ERROR_INTERNAL, "the library ran out of memory");
    }
}

int kestrune_server_end_session(kestrune_server* server, uint64_t session) {
    if (!server) return nullServer();
    try {
        if (server->runner.endSession(session) == ServerRunner::Outcome::NoSession)
            return setLastError(KESTRUNE_ERROR_NO_SESSION, "no session has this handle");
        return succeed();
    } catch (...) {
        return setLastError(KESTRUNE_ERROR_INTERNAL, "the library ran out of memory");
    }
}

int kestrune_server_get_stats(kestrune_server* server, kestrune_server_stats* stats) {
    if (!server) return nullServer();
    if (!stats || stats->size < 8)
        return setLastError(KESTRUNE_ERROR_ARGUMENT, "the statistics are null or their size is not set");
    const RunnerStats now = server->runner.stats();
    const EngineStats& e = now.engine;
    kestrune_server_stats full{};
    full.size = sizeof full;
    full.sessions = now.sessions;
    full.unconfirmed = e.unconfirmed;
    full.pending = e.pending;
    full.bytes_in_flight = e.bytesHeld;
    full.refused_takeover = e.refusedTakeover;
    full.over_budget = e.overBudget;
    full.refused_logins = e.refusedLogins;
    full.refused_by_program = e.refusedByHandler;
    full.stale_logins = e.staleLogins;
    full.expired = e.expired;
    full.given_up = e.givenUp;
    full.resends = e.resends;
    full.withheld = e.withheld;
    full.busy = e.busy;
    full.too_old = e.tooOld;
    full.copies = e.copies;
    full.bad_packets = e.badPackets;
    full.unknown_sessions = e.unknownSessions;
    full.refused_data = e.refusedData;
    full.datagrams_received = now.datagramsReceived;
    full.datagrams_sent = now.datagramsSent;
    full.send_failures = now.sendFailures;
    return copyOut(full, stats);
}

int kestrune_server_get_session_info(kestrune_server* server, uint64_t session,
                                     kestrune_server_session_info* info) {
    if (!server) return nullServer();
    if (!info || info->size < 8)
        return setLastError(KESTRUNE_ERROR_ARGUMENT, "the information is null or its size is not set");
    ServerEngine::SessionInfo found;
    switch (server->runner.sessionInfo(session, &found)) {
    case ServerRunner::Lookup::NoSession:
        return setLastError(KESTRUNE_ERROR_NO_SESSION, "no session has this handle");
    case ServerRunner::Lookup::NotHere:
        return setLastError(KESTRUNE_ERROR_THREAD,
                            "a session is looked at only from the thread that drives it");
    case ServerRunner::Lookup::Found: break;
    }
    kestrune_server_session_info full{};
    full.size = sizeof full;
    std::memcpy(full.address, found.endpoint.address, 4);
    full.port = found.endpoint.port;
    full.user_id = found.userId;
    full.session_id = found.sessionId;
    full.confirmed = found.confirmed ? 1 : 0;
    full.pending = static_cast<uint32_t>(found.pending);
    full.bytes_received = found.bytesReceived;
    full.bytes_sent = found.bytesSent;
    return copyOut(full, info);
}

int kestrune_server_set_log(kestrune_server* server, kestrune_server_log_callback sink, void* user) {
    if (!server) return nullServer();
    if (handlerDepth > 0)
        return setLastError(KESTRUNE_ERROR_STATE, "the log is not changed from inside a handler");
    if (server->runner.running())
        return setLastError(KESTRUNE_ERROR_STATE, "the log is not changed while the server runs");
    try {
        server->logSink = sink;
        server->logUser = user;
        if (!sink) {
            server->runner.setLog(ServerRunner::Log());
        } else {
            server->runner.setLog([server](const std::string& line) {
                server->logSink(server->logUser, line.c_str());
            });
        }
        return succeed();
    } catch (...) {
        return setLastError(KESTRUNE_ERROR_INTERNAL, "the library ran out of memory");
    }
}

void kestrune_server_destroy(kestrune_server* server) {
    if (!server) return;
    if (handlerDepth > 0) {
        // Any server's: the handler's own server is in use below it, and another's handler may
        // be this server's caller.
        setLastError(KESTRUNE_ERROR_STATE, "a server is not destroyed from inside a handler");
        return;
    }
    if (server->runner.running()) {
        setLastError(KESTRUNE_ERROR_STATE, "the server is being served: stop it first");
        return;
    }
    delete server;
    succeed();
}

} // extern "C"
