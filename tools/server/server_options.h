// The server's command line, parsed without I/O:
//   kestrune-server [--bind ADDR] [--port N] [--reply-code N] [--loss P] [--dup P] [--reorder P]
//                   [--delay-ms N] [--jitter-ms N] [--seed S] [--resend-ms N] [--max-resends N] [--hold-ms N] [--quirk NAME]
//                   [--max-clients N] [--idle-s S] [--quiet] [--log-every N] [--stats-s S]
//                   [--pcap FILE] [--manual-clock]
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/server_engine.h"
#include "server/lossy_link.h"

namespace kestrune::server {

struct ServerOptions {
    std::string bind = "127.0.0.1";
    std::uint16_t port = 0; // 0: a free port the system chooses, printed at start
    EngineConfig echo;
    LinkFaults faults;
    bool haveSeed = false;
    std::uint64_t seed = 0;
    bool quiet = false;           // no event lines, only the start, stats and stop lines
    std::uint64_t logEvery = 1;   // every Nth event line
    std::uint64_t statsSeconds = 0; // a stats line every S seconds; 0: none
    bool manualClock = false;
    std::string pcap; // empty: no capture
    bool help = false;
    bool version = false;
};

struct ServerOptionsParse {
    bool ok = false;
    ServerOptions options;
    std::string error; // without an "error: " prefix
};

// manualClockBuild: whether --manual-clock is known.
ServerOptionsParse parseServerOptions(const std::vector<std::string_view>& args,
                                      bool manualClockBuild = false);
std::string serverUsage(bool manualClockBuild = false);

} // namespace kestrune::server
