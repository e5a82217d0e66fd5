// What kestrune-load reports beside its lines: the echo latencies in log-scale buckets, a record
// of each second, the reasons a run failed, and the texts of --json (one JSON object a line) and
// --histogram (a self-contained SVG picture). Pure text making, no I/O: the tests read the
// numbers the files carry.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrune::load {

// Echo latencies counted in buckets whose bounds go 1, 2, 5 per decade from 20 us to 50 s:
// [0, 20 us), [20, 50 us), [50, 100 us), ... [20 s, 50 s), [50 s, ...).
class LatencyHistogram {
public:
    static constexpr std::size_t kBuckets = 21;

    // The lower bound of bucket i in microseconds; bucket i ends where bucket i + 1 starts, the
    // last one never.
    static std::uint64_t lowerUs(std::size_t i);
    static std::size_t bucketOf(std::uint64_t latencyUs);

    void add(std::uint64_t latencyUs) { ++counts_[bucketOf(latencyUs)]; }
    std::uint64_t count(std::size_t i) const { return i < kBuckets ? counts_[i] : 0; }
    std::uint64_t total() const;

private:
    std::array<std::uint64_t, kBuckets> counts_{};
};

// One interval of the run as the progress line shows it: a whole second, or the part of one the
// run ended in.
struct Sample {
    double atS = 0;     // its end, since the start
    double lengthS = 1; // 1, or less for the last one
    bool draining = false;
    std::uint32_t clientsIn = 0;
    std::uint64_t echoesInInterval = 0;
    std::uint64_t echoes = 0; // so far
    std::uint64_t outstanding = 0;
    std::uint64_t resends = 0;
    std::uint64_t givenUp = 0;
    std::uint64_t wrong = 0;
    std::uint64_t duplicated = 0;
};

// The end of a run, as its summary line tells it.
struct RunSummary {
    std::uint32_t clients = 0;
    std::uint32_t loggedIn = 0;
    std::uint64_t logins = 0;
    std::uint64_t sent = 0;
    std::uint64_t echoed = 0;
    std::uint64_t wrong = 0;
    std::uint64_t duplicated = 0;
    std::uint64_t resends = 0;
    std::uint64_t givenUp = 0;
    double sendingS = 0; // from the start to the end of sending, or to the stop
    double elapsedS = 0; // the drain included
    double p50Ms = 0, p99Ms = 0, maxMs = 0;
    std::uint64_t seed = 0;
    bool interrupted = false;
    std::string server; // "HOST:PORT"

    // Echoes per second of sending time: what a run stopped early did in the time it had.
    double echoesPerSecond() const;
};

// Why the run failed, one reason each; empty when it did not.
std::vector<std::string> failureReasons(const RunSummary& summary);
// "result ok", or "result FAILED: REASON; REASON".
std::string resultLine(const RunSummary& summary);

// --json: one object a line.
std::string sampleJson(const Sample& sample, std::uint64_t durationS);
std::string summaryJson(const RunSummary& summary, const LatencyHistogram& latency);

// --histogram: the latency buckets over the echoes per second, with the drain shaded.
std::string histogramSvg(const LatencyHistogram& latency, const std::vector<Sample>& samples,
                         const RunSummary& summary, std::uint64_t durationS);

} // namespace kestrune::load
