// The client's command line, parsed without I/O:
//   kestrune-client [--user ID] [--key-file FILE] [--sweep-ms N] [--keepalive-s N] [--debug]
//                   [--text] [--stats] [--pcap FILE] HOST PORT
// (the test build also takes --manual-clock). Options take their value as the next argument or
// after '='; "--" ends the options. Messages name the faulty option or argument but never repeat
// a value, since a misplaced key must not end up in a terminal or a log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::client {

constexpr std::uint64_t kMaxSweepMs = 86'400'000;
constexpr std::uint64_t kMaxKeepAliveSeconds = 86'400;
// Longer than any address text needs, leading zeros and all.
constexpr std::size_t kMaxHostText = 255;

struct ClientOptions {
    std::uint32_t userId = 0;
    bool haveKeyFile = false;
    std::string keyFile;
    std::uint32_t sweepMs = 1000; // 0: no automatic sweep
    std::uint32_t keepAliveSeconds = 0; // 0: no automatic keep-alive
    bool debug = false;
    bool text = false;  // data blocks of printable bytes as text
    bool stats = false; // the statistics at exit
    std::string pcap; // empty: no capture
    bool manualClock = false;
    bool help = false;
    bool version = false;
    std::string host;
    std::uint16_t port = 0;
};

struct OptionsParse {
    bool ok = false;
    ClientOptions options;
    std::string error; // without an "error: " prefix
};

// args excludes the program name. manualClockBuild: whether --manual-clock is known.
OptionsParse parseClientOptions(const std::vector<std::string_view>& args, bool manualClockBuild);

// The --help text.
std::string clientUsage(bool manualClockBuild);

} // namespace kestrune::client
