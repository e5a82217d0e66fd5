// One seeded run: the real library (module, link, session, cipher) with a host that sends,
// sweeps, logs in and out, against the tools' server engine, through the simulated network, on
// simulated time. After every step the checker compares what the library did with what it must
// do; the run stops at the first violation.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "sim/scenario.h"

namespace sim {

struct Violation {
    std::uint64_t step = 0;
    std::uint64_t atMs = 0;
    std::string kind;   // a short name: what the shrinker keeps constant
    std::string detail; // what was seen
};

struct RunResult {
    bool ok = true;
    Violation violation;
    std::uint64_t steps = 0;
    std::uint64_t simulatedMs = 0;
    // What happened, for the summary lines.
    std::uint64_t datagrams = 0, blocksSent = 0, blocksDelivered = 0, acknowledged = 0, givenUp = 0,
                  resent = 0, refusedCopies = 0, foreign = 0, logins = 0, logouts = 0, restarts = 0,
                  partitions = 0, sweeps = 0, netCuts = 0,
                  serverWraps = 0, // server numbers accepted across 65535
                  serverGaveUp = 0,
                  serverEchoedAfterRestart = 0; // blocks a restarted engine echoed again
};

// trace: every step, datagram and text of the run, one line each; empty: none (and no cost).
RunResult runSimulation(const Scenario& scenario, const std::function<void(const std::string&)>& trace);

} // namespace sim
