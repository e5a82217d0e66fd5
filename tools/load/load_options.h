// kestrune-load's command line, parsed without I/O:
//   kestrune-load [--clients N] [--rate R] [--size N] [--duration S] [--ramp-s S] [--drain-s S]
//                 [--seed S] [--host ADDR] [--json FILE] [--histogram FILE.svg] --port N
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::load {

struct LoadOptions {
    std::uint32_t clients = 100;
    double rate = 10;          // data blocks per second and client
    std::uint16_t size = 100;  // the largest block; sizes run from 0 up to it
    std::uint64_t durationS = 10;
    double rampS = 1;          // logins spread over this long
    std::uint64_t drainS = 3;  // after the last block, how long echoes are waited for at most
    bool haveSeed = false;
    std::uint64_t seed = 0;
    std::string host = "127.0.0.1";              // as given
    std::uint8_t address[4] = {127, 0, 0, 1};    // as the library reads host
    std::uint16_t port = 0;
    std::string jsonPath;      // empty: no --json
    std::string histogramPath; // empty: no --histogram
    bool help = false;
    bool version = false;
};

struct LoadOptionsParse {
    bool ok = false;
    LoadOptions options;
    std::string error; // without an "error: " prefix
};

LoadOptionsParse parseLoadOptions(const std::vector<std::string_view>& args);
std::string loadUsage();

} // namespace kestrune::load
