// The 32-packet receive window: which incoming sequence numbers are new, and which came before.
//
// expectedSeq is the lowest number not yet received (0: unseeded, before the first numbered
// packet and after the in-order run has passed 65535); bit k of windowBits says that
// expectedSeq + k has come. Numbers are plain integers here, not distances modulo 65536: the
// window's upper end may lie past 65535, and numbers that have wrapped to 0, 1, 2 ... are below
// the base and refused until the base itself wraps.
//
// After a wrap the run that wrapped (its seed up to 65535) has been received whole, and the next
// numbers a server sends (1, 2, ...) are the same numbers again. Until a number outside that run
// seeds the window, none of the run's numbers may seed it (each would be taken in a second time,
// and the server's own numbers below it refused for good); after that seed the ordinary window
// decides, and a later wrap puts the run of that seed in place of the old one.
#pragma once

#include <cstdint>

#include "transport/protocol.h"

namespace kestrune {

class ReceiveWindow {
public:
    static constexpr unsigned kSize = kReceiveWindowSize;

    ReceiveWindow() = default;
    // A window seeded at expected with these bits set, as after the numbers from expected on
    // came in that way: what tests start from.
    static ReceiveWindow at(std::uint16_t expected, std::uint32_t bits);

    // For a numbered packet (seq != 0): true when it is new, and then it is counted as received.
    // An unseeded window is seeded with the number first, unless keptFromSeeding says no.
    bool accept(std::uint16_t seq);
    // The window step proper, on a seeded window: true when the packet is new.
    bool checkWindow(std::uint16_t seq);
    // True when a packet with this number was accepted before and the window still knows it: a
    // number from the one that seeded the window up to the base, or a set bit above the base,
    // or a number of the run that wrapped last, while the window waits for a new seed or, once
    // seeded, while the number lies a quarter of the range or more above the base (no server
    // sends that far ahead, so it cannot be one of the server's own). Numbers the window refuses
    // for any other reason (too far ahead, or before the seed) were never received.
    bool receivedBefore(std::uint16_t seq) const;
    // While the window waits for a seed after a wrap: a number that may not seed it, because the
    // run that wrapped received it (a copy), or because it lies in the upper half, where no
    // server's numbers stand just after its own wrap (seeded there, the run would climb into the
    // numbers it has taken in already). The number 1 always seeds: it is the first one a server
    // numbers after its wrap, and a run that started at 1 has left no other number to seed with.
    bool keptFromSeeding(std::uint16_t seq) const;

    // Forgets everything: the state of a new session.
    void restart() { *this = ReceiveWindow(); }

    std::uint16_t expectedSeq() const { return expectedSeq_; }
    std::uint32_t windowBits() const { return windowBits_; }

private:
    // A number of the run that wrapped last (from wrapFloor up to 65535).
    bool inWrappedRun(std::uint16_t seq) const { return windowWrapped_ && seq >= wrapFloor_; }

    std::uint16_t expectedSeq_ = 0;
    std::uint32_t windowBits_ = 0;
    std::uint16_t windowFloor_ = 0; // the number that seeded the window
    // Since the last restart the in-order run has passed 65535; wrapFloor is the number the last
    // run that did so started from.
    bool windowWrapped_ = false;
    std::uint16_t wrapFloor_ = 0;
};

} // namespace kestrune
