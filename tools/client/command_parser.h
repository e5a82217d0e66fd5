// The client's command language, one command a line, parsed without any I/O so that it can be
// tested and fuzzed on its own. A line that does not parse changes nothing: the caller prints
// the error and goes on.
//
//   send C1 C2 TEXT      TEXT: the rest of the line after one space, as bytes (may be empty)
//   sendhex C1 C2 [HEX]  HEX: an even number of hex digits; none: an empty block
//   keepalive | sweep | netcut | stats | logout | login | quit
//   wait login [MS]      until the login is answered or given up
//   wait data N [MS]     until N more data blocks have come than earlier "wait data"s took
//   wait quiet MS [MAX]  until nothing has come for MS ms
//   advance SECONDS      only when the manual clock is on
//
// Every wait ends after its time-out at the latest: MS (or MAX), by default 35000 ms, at most
// kMaxWaitMs.
//
// Codes are decimal, 0 to 65535; a block holds at most 994 bytes. Words are separated by one
// space exactly; the line is everything before its '\n' (a '\r' is part of the line).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestrune/kestrune_c.h" // KESTRUNE_MAX_DATA_BLOCK

namespace kestrune::client {

// The largest block the library sends whole.
constexpr std::size_t kMaxBlock = KESTRUNE_MAX_DATA_BLOCK;
// Longer lines are refused before they are parsed (a full sendhex line is about 2000 bytes).
constexpr std::size_t kMaxLine = 4096;
// The manual clock moves at most this far in one step (a little over a year).
constexpr std::uint64_t kMaxAdvanceSeconds = 40'000'000;
// A wait's time-out when none is given: past the 30 seconds after which a login is given up.
constexpr std::uint64_t kDefaultWaitMs = 35'000;
constexpr std::uint64_t kMaxWaitMs = 86'400'000;
// The most data blocks one "wait data" waits for.
constexpr std::uint64_t kMaxWaitBlocks = 1'000'000;

enum class CommandKind {
    Empty, // a blank line: nothing to do
    Send,  // send and sendhex
    KeepAlive,
    Sweep,
    NetCut,
    Stats,
    Logout,
    Login,
    Quit,
    Advance,
    Wait,
};

enum class WaitFor {
    Login, // a login reply, or the login given up
    Data,  // count more data blocks
    Quiet, // quietMs without any event
};

struct Command {
    CommandKind kind = CommandKind::Empty;
    std::uint16_t code1 = 0;
    std::uint16_t code2 = 0;
    std::vector<std::uint8_t> block;
    std::uint64_t seconds = 0; // advance
    WaitFor waitFor = WaitFor::Login;
    std::uint64_t count = 0;   // wait data
    std::uint64_t quietMs = 0; // wait quiet
    std::uint64_t timeoutMs = kDefaultWaitMs;
};

struct ParseOptions {
    bool manualClock = false; // accept "advance"
};

struct ParseResult {
    bool ok = false;
    Command command;
    std::string error; // when not ok: what is wrong, without an "error: " prefix
};

ParseResult parseCommand(std::string_view line, const ParseOptions& options);

} // namespace kestrune::client
