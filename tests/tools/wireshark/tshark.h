// tshark with tools/wireshark/kestrune.lua over a capture, its fields read back frame by frame.
// Tests that need tshark skip without it, unless KESTRUNE_REQUIRE_TSHARK=1 (as in CI) makes its
// absence a failure.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/pcap_writer.h"

namespace tools_test {

// The tshark on PATH, or "" when there is none.
std::string tsharkPath();
bool tsharkRequired();

// One frame: each field asked for, by name ("" when absent; several occurrences joined by '|').
using Frame = std::map<std::string, std::string>;

struct Dissection {
    bool ran = false;
    std::string failure;        // why tshark did not run or failed
    std::vector<Frame> frames;
    std::vector<std::string> luaErrors; // expert messages of Lua errors, and dissector exceptions
};

// prefs: "name:value" entries for -o (for example "kestrune.port:7000").
Dissection dissect(const std::string& capture, const std::vector<std::string>& fields,
                   const std::vector<std::string>& prefs = {});

// A capture file in a fresh temporary directory, removed with the object.
class TempCapture {
public:
    TempCapture();
    ~TempCapture();
    const std::string& path() const { return path_; }
    std::string dir() const { return dir_; }

private:
    std::string dir_;
    std::string path_;
};

// A fixed pair of endpoints for captures the tests build themselves.
extern const kestrune::tools::Ipv4Endpoint kTestClient;
extern const kestrune::tools::Ipv4Endpoint kTestServer;

} // namespace tools_test

// In a test body: skips (or fails, where tshark is required) when tshark is missing.
#define REQUIRE_TSHARK()                                                                        \
    do {                                                                                        \
        if (::tools_test::tsharkPath().empty()) {                                               \
            if (::tools_test::tsharkRequired()) FAIL() << "tshark is required but not on PATH"; \
            GTEST_SKIP() << "tshark is not installed";                                          \
        }                                                                                       \
    } while (0)
