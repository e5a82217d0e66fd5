// What one seed makes of a run: which faults it has and how strong each is, how the host behaves,
// where the clocks start. Every value is drawn from the seed, whatever is switched off afterwards,
// so that switching a fault off (as the shrinker does) leaves every other value as it was.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// The kinds of trouble a run may have; the shrinker switches them off one by one.
enum Trouble : std::uint32_t {
    kLoss = 1u << 0,
    kDuplication = 1u << 1,
    kReordering = 1u << 2,
    kLongDelay = 1u << 3,     // a datagram held for up to tens of seconds
    kPartition = 1u << 4,     // one or both directions cut for a while, then healed
    kRestart = 1u << 5,       // the server forgets every session
    kServerWrap = 1u << 6,    // the server's numbers start just below 65535
    kRelogin = 1u << 7,       // the host logs in again while logged in
    kLogout = 1u << 8,        // the host logs out (and later in again)
    kBurst = 1u << 9,         // more blocks at once than the receive window holds
    kLateSweep = 1u << 10,    // the host stops sweeping for a while
    kEarlySweep = 1u << 11,   // extra sweeps between the regular ones
    kKeepAlive = 1u << 12,
    kNetCut = 1u << 13,       // the host asks whether the server has gone silent
    kTickWrap = 1u << 14,     // the millisecond counter starts just below its wrap
    kSpuriousRead = 1u << 15, // a read notification with nothing waiting
    kOddDatagram = 1u << 16,  // from a stranger, too short, of another version, too long
    kAllTrouble = (1u << 17) - 1,
};

// "loss", "duplication", ...: the names --without takes. Null past the last.
const char* troubleName(int bit);
// A comma-separated list of names to a mask; false on an unknown name.
bool parseTroubles(const std::string& text, std::uint32_t* mask);
std::string troubleList(std::uint32_t mask);

struct Scenario {
    std::uint64_t seed = 0;
    std::uint32_t troubles = 0; // what this run has, after --without
    std::uint64_t steps = 0;

    // network, each datagram on its own
    double loss = 0, duplication = 0, reordering = 0, longDelay = 0;
    std::uint32_t baseDelayMs = 0, jitterMs = 0, reorderMs = 0, longDelayMaxMs = 0;
    // partitions: how often one begins, how long it lasts at most
    std::uint32_t partitionEveryMs = 0, partitionMaxMs = 0;
    std::uint32_t restartEveryMs = 0;
    std::uint16_t serverFirstSeq = 0; // 0: the engine's random base

    // host: the mean time between its actions, and the weight of each kind of action
    std::uint32_t hostGapMs = 0;
    std::uint32_t weightData = 0, weightBurst = 0, weightKeepAlive = 0, weightRelogin = 0,
                  weightLogout = 0, weightNetCut = 0, weightEarlySweep = 0;
    std::uint32_t sweepMs = 0;
    double lateSweep = 0; // chance that a sweep is followed by a pause
    std::uint32_t latePauseMaxMs = 0;
    double spuriousRead = 0;
    double oddDatagram = 0; // chance per datagram for the client that an odd one comes before it

    std::uint32_t tickStart = 0;
    std::int64_t secondsStart = 0;
    std::uint32_t userId = 0;
    std::uint8_t replyCode = 0;
    std::uint8_t key[8] = {};

    // The network lets every block through in time: what liveness is asked under.
    bool kind() const { return loss < 0.5 && (troubles & kPartition) == 0; }

    static Scenario draw(std::uint64_t seed, std::uint32_t without, std::uint64_t steps);
    std::string describe() const;
};

} // namespace sim
