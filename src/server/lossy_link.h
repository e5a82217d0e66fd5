// One direction of a bad network: each datagram may be dropped, duplicated, or held back and
// let go after the next one (or after a short while), each with its own probability; and what
// passes may take time to arrive: delayMs, give or take up to jitterMs (never below 0), drawn
// per datagram. Delayed datagrams leave in the order of their arrival times, so with jitter a
// later one overtakes an earlier one, as on a real path. The decisions come from a seeded
// generator, three draws per datagram whatever the outcome (a fourth for its jitter, when there
// is jitter), so one seed replays the same decisions for the same sequence of datagrams.
//
// The link keeps what it delays in memory, so at most maxDelayed datagrams wait at once; one
// more is dropped (an "overflow" line) and counted, as a router's full queue would drop it.
#pragma once

#include <cstddef>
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
    std::uint64_t delayMs = 0;  // every datagram's time on the way
    std::uint64_t jitterMs = 0; // plus or minus up to this, uniform, per datagram
    std::size_t maxDelayed = kMaxDelayed;

    static constexpr std::size_t kMaxDelayed = 8192;
    // The longest delay and jitter the tools and the server library take.
    static constexpr std::uint64_t kMaxDelayMs = 60'000;

    // Whether the link would pass every datagram at once, untouched.
    bool none() const {
        return loss == 0 && duplicate == 0 && reorder == 0 && delayMs == 0 && jitterMs == 0;
    }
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
        std::uint64_t delayed = 0;    // put on the way with a delay
        std::uint64_t overflowed = 0; // dropped because maxDelayed were on the way already
    };
    using Deliver = std::function<void(const Datagram&)>;
    using Log = std::function<void(const std::string&)>;

    // direction names the link in its log lines ("in", "out"); each direction has its own
    // stream of decisions derived from the seed.
    LossyLink(std::string direction, const LinkFaults& faults, std::uint64_t seed, Deliver deliver,
              Log log);

    void pass(Datagram datagram, std::uint64_t nowMs);
    // Lets a held datagram go once its time is up, and the delayed ones whose time has come,
    // earliest first.
    void tick(std::uint64_t nowMs);
    // When tick next has something to do, if ever.
    std::optional<std::uint64_t> nextDue() const;
    // Lets the held datagram and every delayed one go now, whatever their time, in the order
    // their times say.
    void flush();
    const Counts& counts() const { return counts_; }
    // Datagrams on the way now (delayed, not yet delivered).
    std::size_t delayedNow() const { return delayed_.size(); }

private:
    struct Delayed {
        std::uint64_t due;
        std::uint64_t order; // ties leave in the order they came
        Datagram datagram;
    };
    // The heap's order (std::push_heap keeps the "greatest" at the front: here the earliest).
    static bool leavesAfter(const Delayed& a, const Delayed& b);
    void note(const char* what, const Datagram& datagram);
    void release(std::uint64_t nowMs);
    // This datagram's time on the way (draws from the generator only when there is jitter).
    std::uint64_t drawLatency();
    // Delivers now, or once due when the link delays.
    void send(Datagram datagram, std::uint64_t due);
    void deliverDue(std::uint64_t nowMs);

    std::string direction_;
    LinkFaults faults_;
    SeededRandom random_;
    Deliver deliver_;
    Log log_;
    Counts counts_;
    std::optional<Datagram> held_;
    std::uint64_t heldUntil_ = 0;
    std::uint64_t heldLatency_ = 0;
    std::vector<Delayed> delayed_; // a heap: the earliest (due, order) at its front
    std::uint64_t nextOrder_ = 0;
};

} // namespace kestrune::server
