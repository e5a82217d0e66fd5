// An echo server on the library's C interface (kestrune/server.h): every data block comes back
// with its codes, as kestrune-server's echo, served by kestrune_server_run on as many threads as
// asked. What the load soak and the benchmarks run as the library's server.
//
//   kestrune-echo-server [--bind ADDR] [--port N] [--threads N] [--loss P] [--dup P]
//                        [--reorder P] [--seed S] [--idle-s S] [--max-clients N] [--stats-s S]
//
// Prints "listening ADDR:PORT", a stats line every S seconds (and at the end) in the form of
// kestrune-server's, and "stopped" after SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <utility>

#include "kestrune/server.h"

namespace {

kestrune_server* server = nullptr;

void echo(void*, uint64_t session, uint16_t code1, uint16_t code2, const uint8_t* data, uint16_t length) {
    kestrune_server_send(server, session, code1, code2, data, length); // refusals are counted
}

void printStats() {
    kestrune_server_stats s{};
    s.size = sizeof s;
    kestrune_server_get_stats(server, &s);
    const std::pair<const char*, uint64_t> counters[] = {
        {"sessions", s.sessions},       {"pending", s.pending},
        {"unconfirmed", s.unconfirmed}, {"bytes-held", s.bytes_in_flight},
        {"refused-logins", s.refused_logins}, {"refused-takeover", s.refused_takeover},
        {"over-budget", s.over_budget}, {"expired", s.expired},
        {"resends", s.resends},         {"given-up", s.given_up},
        {"busy", s.busy},               {"datagrams-in", s.datagrams_received},
        {"datagrams-out", s.datagrams_sent}, {"send-failures", s.send_failures}};
    std::string line = "stats";
    for (const auto& [name, value] : counters) line += std::string(" ") + name + "=" + std::to_string(value);
    std::printf("%s\n", line.c_str());
}

} // namespace

int main(int argc, char** argv) {
    kestrune_server_options options{};
    options.size = sizeof options;
    std::string bind = "127.0.0.1";
    unsigned long port = 0, statsSeconds = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--bind") bind = value;
        else if (name == "--port") port = std::strtoul(value, nullptr, 10);
        else if (name == "--threads") options.threads = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
        else if (name == "--loss") options.loss = std::strtod(value, nullptr);
        else if (name == "--dup") options.duplicate = std::strtod(value, nullptr);
        else if (name == "--reorder") options.reorder = std::strtod(value, nullptr);
        else if (name == "--seed") options.seed = std::strtoull(value, nullptr, 10);
        else if (name == "--idle-s") options.idle_ms = static_cast<uint32_t>(std::strtoul(value, nullptr, 10) * 1000);
        else if (name == "--max-clients") options.max_sessions = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
        else if (name == "--stats-s") statsSeconds = std::strtoul(value, nullptr, 10);
        else return std::fprintf(stderr, "error: unknown option %s\n", argv[i]), 2;
    }
    if (port > 65535) return std::fprintf(stderr, "error: --port %lu\n", port), 2;
    // The signals go to the waiting below, not to the serving threads.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    kestrune_server_handlers handlers{};
    handlers.size = sizeof handlers;
    handlers.on_data = echo;
    server = kestrune_server_create_with(bind.c_str(), static_cast<uint16_t>(port), &handlers, nullptr, &options);
    if (!server) return std::fprintf(stderr, "error: %s\n", kestrune_last_error_text()), 1;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("listening %s:%d\n", bind.c_str(), kestrune_server_port(server));
    std::thread serving([] { kestrune_server_run(server); });

    const timespec wait{statsSeconds > 0 ? static_cast<time_t>(statsSeconds) : 3600, 0};
    while (sigtimedwait(&stopSignals, nullptr, &wait) < 0)
        if (statsSeconds > 0) printStats();
    kestrune_server_stop(server);
    serving.join();
    printStats();
    std::printf("stopped\n");
    kestrune_server_destroy(server);
    return 0;
}
