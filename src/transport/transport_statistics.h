// What the reliable session counts: one set of counters since the last login and the same set
// for the whole process, and the round-trip estimate. Counting is a few additions on the paths
// that already run; nothing here allocates.
#pragma once

#include <cstdint>

namespace kestrune {

struct TransportCounters {
    std::uint64_t datagramsSent = 0;
    std::uint64_t bytesSent = 0;
    std::uint64_t datagramsReceived = 0;
    std::uint64_t bytesReceived = 0;
    std::uint64_t packetsSent = 0;
    std::uint64_t packetsResent = 0;
    std::uint64_t packetsAcked = 0;
    std::uint64_t packetsGivenUp = 0;
    std::uint64_t acksSent = 0;
    std::uint64_t packetsDelivered = 0;
    std::uint64_t duplicatesRefused = 0;
    std::uint64_t refusedTooShort = 0;
    std::uint64_t refusedTooLong = 0;
    std::uint64_t refusedForeignSender = 0;
    std::uint64_t refusedVersion = 0;
    std::uint64_t refusedSession = 0;
    std::uint64_t refusedWindow = 0;
    std::uint64_t unknownCommands = 0;
    std::uint64_t receiveErrors = 0;
};

// The smoothed round-trip time and its variation as RFC 6298 keeps them (alpha 1/8, beta 1/4),
// in microseconds so that the integer steps lose nothing that matters.
class RoundTripEstimate {
public:
    void sample(std::uint32_t rttMs);

    std::uint32_t samples() const { return samples_; }
    std::uint32_t lastMs() const { return lastMs_; }
    std::uint32_t minMs() const { return minMs_; }
    // Rounded to whole milliseconds.
    std::uint32_t smoothedMs() const { return toMs(smoothedUs_); }
    std::uint32_t variationMs() const { return toMs(variationUs_); }

private:
    static std::uint32_t toMs(std::uint64_t us) { return static_cast<std::uint32_t>((us + 500) / 1000); }

    std::uint32_t samples_ = 0;
    std::uint32_t lastMs_ = 0;
    std::uint32_t minMs_ = 0;
    std::uint64_t smoothedUs_ = 0;
    std::uint64_t variationUs_ = 0;
};

// A session's statistics. add() counts into the session's set and the process's at once.
class TransportStatistics {
public:
    using Counter = std::uint64_t TransportCounters::*;

    void add(Counter counter, std::uint64_t n = 1) {
        sinceLogin.*counter += n;
        processTotals().*counter += n;
    }
    // A new login: everything but the process's totals starts again.
    void reset() {
        sinceLogin = TransportCounters{};
        roundTrip = RoundTripEstimate{};
    }

    static TransportCounters& processTotals() { return processTotalsStore; }

    TransportCounters sinceLogin;
    RoundTripEstimate roundTrip;

private:
    // Reached inline, not through a call: add() runs several times per datagram.
    static TransportCounters processTotalsStore;
};

} // namespace kestrune
