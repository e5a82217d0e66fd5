/*
 * Turns a seed into the full set of numbers that steer one simulated run, and converts fault masks
 * to and from comma-separated names. Every value comes from one generator in a fixed sequence, and
 * only then are the faults that are absent or excluded set to zero. The order of the draws is
 * therefore part of what a seed means: a draw added or moved changes everything after it. Names
 * and mask bits are tied together by position in a single table.
 */
#include "sim/scenario.h"

#include <cstdio>

#include "sim/sim_random.h"

namespace sim {

namespace {
// The index is the bit number in Trouble. The assertion below checks only the count, so a swapped
// pair would compile and give both faults the wrong name.
const char* const kNames[] = {"loss",       "duplication", "reordering", "long-delay",
                              "partition",  "restart",     "server-wrap", "relogin",
                              "logout",     "burst",       "late-sweep", "early-sweep",
                              "keepalive",  "netcut",      "tick-wrap",  "spurious-read",
                              "odd-datagram"};
constexpr int kTroubleCount = sizeof kNames / sizeof kNames[0];
static_assert(kAllTrouble == (1u << kTroubleCount) - 1, "one name per trouble");
} // namespace

const char* troubleName(int bit) { return bit >= 0 && bit < kTroubleCount ? kNames[bit] : nullptr; }

// Bits gather in *mask as names are read, so on false it still holds those before the unknown
// name. Empty items and "none" add nothing, hence an empty text succeeds with 0.
bool parseTroubles(const std::string& text, std::uint32_t* mask) {
    *mask = 0;
    std::size_t start = 0;
    // An item that ends the text sets start to size + 1, which ends the loop. For "loss,burst"
    // start goes 0, 5, 11 against a size of 10, and the mask becomes 1 | 512 = 513.
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        const std::string name = text.substr(start, end - start);
        if (name == "all") {
            *mask |= kAllTrouble;
        } else if (!name.empty() && name != "none") {
            int bit = 0;
            while (bit < kTroubleCount && name != kNames[bit]) ++bit;
            if (bit == kTroubleCount) return false;
            *mask |= 1u << bit;
        }
        start = end + 1;
    }
    return true;
}

// Bits past the last name are ignored. The result, "none" included, can be given back to
// parseTroubles.
std::string troubleList(std::uint32_t mask) {
    std::string out;
    for (int bit = 0; bit < kTroubleCount; ++bit) {
        if ((mask & (1u << bit)) == 0) continue;
        if (!out.empty()) out += ',';
        out += kNames[bit];
    }
    return out.empty() ? "none" : out;
}

Scenario Scenario::draw(std::uint64_t seed, std::uint32_t without, std::uint64_t steps) {
    Rng r(seed, 0x5ce7a210);
    Scenario s;
    s.seed = seed;
    s.steps = steps;
    // Each kind of trouble is present in about two runs of three, so that runs differ in kind as
    // well as in degree, and every kind also meets a run without the others.
    std::uint32_t present = 0;
    for (int bit = 0; bit < kTroubleCount; ++bit)
        if (r.chance(0.65)) present |= 1u << bit;

    s.loss = r.unit() * 0.6;
    s.duplication = r.unit() * 0.3;
    s.reordering = r.unit() * 0.3;
    s.longDelay = r.unit() * 0.02;
    s.baseDelayMs = static_cast<std::uint32_t>(r.range(0, 150));
    s.jitterMs = static_cast<std::uint32_t>(r.range(0, 100));
    s.reorderMs = static_cast<std::uint32_t>(r.range(10, 2000));
    s.longDelayMaxMs = static_cast<std::uint32_t>(r.range(5'000, 45'000));
    s.partitionEveryMs = static_cast<std::uint32_t>(r.range(60'000, 900'000));
    s.partitionMaxMs = static_cast<std::uint32_t>(r.range(5'000, 120'000));
    s.restartEveryMs = static_cast<std::uint32_t>(r.range(60'000, 1'200'000));
    // Gives 65235 to 65535, never 0, because 0 tells ServerSide to leave the engine's own choice
    // of first number in place.
    s.serverFirstSeq = static_cast<std::uint16_t>(65535 - r.range(0, 300));

    s.hostGapMs = static_cast<std::uint32_t>(r.range(20, 3000));
    s.weightData = static_cast<std::uint32_t>(r.range(20, 100));
    s.weightBurst = static_cast<std::uint32_t>(r.range(1, 5));
    s.weightKeepAlive = static_cast<std::uint32_t>(r.range(1, 20));
    s.weightRelogin = static_cast<std::uint32_t>(r.range(1, 4));
    s.weightLogout = static_cast<std::uint32_t>(r.range(1, 4));
    s.weightNetCut = static_cast<std::uint32_t>(r.range(1, 10));
    s.weightEarlySweep = static_cast<std::uint32_t>(r.range(1, 10));
    s.sweepMs = static_cast<std::uint32_t>(r.range(50, 2500));
    s.lateSweep = r.unit() * 0.05;
    s.latePauseMaxMs = static_cast<std::uint32_t>(r.range(10'000, 700'000));
    s.spuriousRead = r.unit() * 0.05;
    s.oddDatagram = r.unit() * 0.05;

    // Both branches take one further draw, so later values don't depend on the choice. The first
    // puts the wrap at most about 15 minutes of run time away.
    s.tickStart = r.chance(0.5) ? static_cast<std::uint32_t>(0xffffffffu - r.range(0, 900'000))
                                : static_cast<std::uint32_t>(r.range(1, 0x7fffffff));
    s.secondsStart = static_cast<std::int64_t>(r.range(1'000'000'000, 2'000'000'000));
    s.userId = static_cast<std::uint32_t>(r.next());
    s.replyCode = static_cast<std::uint8_t>(r.next());
    for (std::uint8_t& b : s.key) b = static_cast<std::uint8_t>(r.next());

    // Partition and restart have no value zeroed below: Simulation::run reads their bits from
    // troubles instead.
    s.troubles = present & ~without;
    const std::uint32_t t = s.troubles;
    if (!(t & kLoss)) s.loss = 0;
    if (!(t & kDuplication)) s.duplication = 0;
    if (!(t & kReordering)) s.reordering = 0;
    if (!(t & kLongDelay)) s.longDelay = 0;
    if (!(t & kServerWrap)) s.serverFirstSeq = 0;
    // A weight of 0 means hostAction can never pick that action. The data weight has no switch and
    // stays at least 20, which keeps the sum of weights above zero.
    if (!(t & kBurst)) s.weightBurst = 0;
    if (!(t & kRelogin)) s.weightRelogin = 0;
    if (!(t & kLogout)) s.weightLogout = 0;
    if (!(t & kKeepAlive)) s.weightKeepAlive = 0;
    if (!(t & kNetCut)) s.weightNetCut = 0;
    if (!(t & kEarlySweep)) s.weightEarlySweep = 0;
    if (!(t & kLateSweep)) s.lateSweep = 0;
    if (!(t & kSpuriousRead)) s.spuriousRead = 0;
    if (!(t & kOddDatagram)) s.oddDatagram = 0;
    // Keeps the low 24 bits, so the start is at most 21,777,215 and the wrap is more than 49 days
    // off.
    if (!(t & kTickWrap)) s.tickStart = static_cast<std::uint32_t>(5'000'000 + (s.tickStart & 0xffffff));
    return s;
}

std::string Scenario::describe() const {
    char text[768];
    // snprintf cuts the text at the buffer's end rather than overrun it. Partition and restart
    // figures appear even when those faults are off; the list of troubles tells which count.
    std::snprintf(text, sizeof text,
                  "seed %llu, %llu steps; troubles: %s\n"
                  "  network: loss %.3f, duplication %.3f, reordering %.3f (up to %u ms), long delay %.4f "
                  "(up to %u ms), delay %u+%u ms; partition every ~%u s for up to %u s\n"
                  "  server: restart every ~%u s, first number %u; host: a step every ~%u ms, sweep every "
                  "%u ms, pause chance %.3f (up to %u s); tick from %u",
                  static_cast<unsigned long long>(seed), static_cast<unsigned long long>(steps),
                  troubleList(troubles).c_str(), loss, duplication, reordering, reorderMs, longDelay,
                  longDelayMaxMs, baseDelayMs, jitterMs, partitionEveryMs / 1000, partitionMaxMs / 1000,
                  restartEveryMs / 1000, serverFirstSeq, hostGapMs, sweepMs, lateSweep,
                  latePauseMaxMs / 1000, tickStart);
    return text;
}

} // namespace sim
