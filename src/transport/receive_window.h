// The 32-packet receive window: which incoming sequence numbers are new, and which came before.
//
// expectedSeq is the lowest number not yet received (0: unseeded, before the first numbered
// packet and after the in-order run has passed 65535); bit k of windowBits says that
// expectedSeq + k has come. Numbers are plain integers here, not distances modulo 65536: the
// window's upper end may lie past 65535, and numbers that have wrapped to 0, 1, 2 ... are below
// the base and refused until the base itself wraps.
#pragma once

#include <cstdint>

class ReceiveWindow {
public:
    static constexpr unsigned kSize = 32;

    ReceiveWindow() = default;
    // A window seeded at expected with these bits set, as after the numbers from expected on
    // came in that way: what tests start from.
    static ReceiveWindow at(std::uint16_t expected, std::uint32_t bits);

    // For a numbered packet (seq != 0): true when it is new, and then it is counted as received.
    // An unseeded window is seeded with the number first, unless it belongs to the run before a
    // wrap (fromBeforeTheWrap).
    bool accept(std::uint16_t seq);
    // The window step proper, on a seeded window: true when the packet is new.
    bool checkWindow(std::uint16_t seq);
    // True when a packet with this number was accepted before and the window still knows it: a
    // number from the one that seeded the window up to the base, or a set bit above the base.
    // Numbers the window refuses for any other reason (too far ahead, or before the seed) were
    // never received.
    bool receivedBefore(std::uint16_t seq) const;
    // A number in the upper half while the base, after a wrap, is in the first quarter: it
    // belongs to the numbers before the wrap (no server sends that far ahead of the window), so
    // it may not seed the window again, or the run would climb through numbers it has taken in
    // already. Those from wrapFloor on were received.
    bool fromBeforeTheWrap(std::uint16_t seq) const;

    // Forgets everything: the state of a new session.
    void restart() { *this = ReceiveWindow(); }

    std::uint16_t expectedSeq() const { return expectedSeq_; }
    std::uint32_t windowBits() const { return windowBits_; }

private:
    std::uint16_t expectedSeq_ = 0;
    std::uint32_t windowBits_ = 0;
    std::uint16_t windowFloor_ = 0; // the number that seeded the window
    // Since the last restart the in-order run has passed 65535 (the window then waits to be
    // seeded again); wrapFloor is the number that run started from.
    bool windowWrapped_ = false;
    std::uint16_t wrapFloor_ = 0;
};
