// One direction of a bad network: each datagram may be dropped, duplicated, or held back and
// let go after the next one (or after a short while), each with its own probability. The
// decisions come from a seeded generator, three draws per datagram whatever the outcome, so one
// seed replays the same decisions for the same sequence of datagrams.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/endpoint.h"

namespace kestrune::server {

struct LinkFaults {
    double loss = 0;
    double duplicate = 0;
    double reorder = 0;
    std::uint64_t holdMs = 100; // how long a held datagram waits for a successor at most
};

struct Datagram {
    Endpoint peer;
    std::vector<std::uint8_t> bytes;
};

// A small, fully specified generator (splitmix64), so that a seed means the same everywhere.
class SeededRandom {
public:
    explicit SeededRandom(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next();
    double unit(); // uniform in [0, 1)

private:
    std::uint64_t state_;
};

class LossyLink {
public:
    struct Counts {
        std::uint64_t passedIn = 0;
        std::uint64_t dropped = 0;
        std::uint64_t duplicated = 0;
        std::uint64_t heldBack = 0;
    };
    using Deliver = std::function<void(const Datagram&)>;
    using Log = std::function<void(const std::string&)>;

    // direction names the link in its log lines ("in", "out"); each direction has its own
    // stream of decisions derived from the seed.
    LossyLink(std::string direction, const LinkFaults& faults, std::uint64_t seed, Deliver deliver,
              Log log);

    void pass(Datagram datagram, std::uint64_t nowMs);
    // Lets a held datagram go once its time is up.
    void tick(std::uint64_t nowMs);
    // When tick next has something to do, if ever.
    std::optional<std::uint64_t> nextDue() const;
    // Lets a held datagram go now, whatever its time.
    void flush();
    const Counts& counts() const { return counts_; }

private:
    void note(const char* what, const Datagram& datagram);
    void release();

    std::string direction_;
    LinkFaults faults_;
    SeededRandom random_;
    Deliver deliver_;
    Log log_;
    Counts counts_;
    std::optional<Datagram> held_;
    std::uint64_t heldUntil_ = 0;
};

} // namespace kestrune::server
