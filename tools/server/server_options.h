// The server's command line, parsed without I/O:
//   kestrune-server [--bind ADDR] [--port N] [--reply-code N] [--loss P] [--dup P] [--reorder P]
//                   [--seed S] [--resend-ms N] [--max-resends N] [--hold-ms N] [--quirk NAME]
//                   [--pcap FILE]
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/echo_server.h"
#include "server/lossy_link.h"

namespace kestrune::server {

struct ServerOptions {
    std::string bind = "127.0.0.1";
    std::uint16_t port = 0; // 0: a free port the system chooses, printed at start
    EchoConfig echo;
    LinkFaults faults;
    bool haveSeed = false;
    std::uint64_t seed = 0;
    std::string pcap; // empty: no capture
    bool help = false;
};

struct ServerOptionsParse {
    bool ok = false;
    ServerOptions options;
    std::string error; // without an "error: " prefix
};

ServerOptionsParse parseServerOptions(const std::vector<std::string_view>& args);
std::string serverUsage();

} // namespace kestrune::server
