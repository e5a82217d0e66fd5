// Both tools through their real command lines: a server on 127.0.0.1 on a port of its choice,
// and clients that log in to it. Every test also checks that the key never shows in any output.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "e2e/tool_process.h"

namespace tools_test {

// Not a pattern any test sends as data, so finding it in an output means the key leaked.
constexpr const char* kKeyHex = "5e1f0a2b3c4d6e7f";
inline const std::string kKeyBytes("\x5e\x1f\x0a\x2b\x3c\x4d\x6e\x7f", 8);
inline std::string keyEnv() { return std::string("KESTRUNE_KEY=") + kKeyHex; }

inline const char* clientPath() { return KESTRUNE_CLIENT_BIN; }
inline const char* manualClockClientPath() { return KESTRUNE_CLIENT_MANUAL_CLOCK_BIN; }
inline const char* serverPath() { return KESTRUNE_SERVER_BIN; }
inline const char* manualClockServerPath() { return KESTRUNE_SERVER_MANUAL_CLOCK_BIN; }
inline const char* loadPath() { return KESTRUNE_LOAD_BIN; }

std::string hexOf(const std::vector<std::uint8_t>& bytes);
std::string hexOf(const std::string& bytes);
// n bytes of a fixed pattern that covers every byte value.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t start = 0);

inline bool startsWith(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}
inline bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The number after a word in an event line: numberAfter("... echo 812", "echo") is 812, and so
// is numberAfter("... echo=812", "echo"); 0 when the word is not there.
std::uint64_t numberAfter(const std::string& line, const std::string& word);

// A loopback UDP port with nothing bound to it (as far as anyone can know: it was free a moment
// ago).
std::uint16_t unusedPort();

// Pumps both processes until neither has written anything for quietMs (at most maxMs).
void waitForQuiet(ToolProcess& a, ToolProcess& b, int quietMs = 150, int maxMs = 3000);

class ToolsTest : public ::testing::Test {
protected:
    void TearDown() override;

    // Starts the server (--port 0 is added) and learns its port from the "listening" line.
    // manualClock: the test build, with --manual-clock added.
    ToolProcess& startServer(const std::vector<std::string>& args = {}, bool manualClock = false);
    // A client on the server's port with the test key in its environment.
    ToolProcess& startClient(const std::vector<std::string>& options = {}, bool manualClock = false,
                             const std::vector<std::string>& env = {keyEnv()});
    // Through a lossy network, on the client's manual clock: moves the clock until the login
    // is answered (a reply line starting with replyPrefix), logging in again when the library
    // gave it up. True once answered.
    bool logInThroughLosses(ToolProcess& client, const std::string& replyPrefix = "login-reply ",
                            ToolProcess::Millis wait = ToolProcess::Millis(300));
    // startClient, then waits for its first login reply.
    ToolProcess& loggedInClient(const std::vector<std::string>& options = {},
                                bool manualClock = false);
    // Runs a tool that is expected to end by itself and returns it, ended.
    ToolProcess& runToEnd(const std::string& path, const std::vector<std::string>& args,
                          const std::vector<std::string>& env = {});

    ToolProcess& server() { return *server_; }
    std::string serverPortText() const { return std::to_string(port_); }

    std::unique_ptr<ToolProcess> server_;
    std::uint16_t port_ = 0;
    std::vector<std::unique_ptr<ToolProcess>> clients_;
};

} // namespace tools_test
