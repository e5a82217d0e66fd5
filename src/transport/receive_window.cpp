#include "transport/receive_window.h"

ReceiveWindow ReceiveWindow::at(std::uint16_t expected, std::uint32_t bits) {
    ReceiveWindow window;
    window.expectedSeq_ = expected;
    window.windowBits_ = bits;
    window.windowFloor_ = expected;
    return window;
}

bool ReceiveWindow::accept(std::uint16_t seq) {
    if (expectedSeq_ == 0) {
        // Once the run has passed 65535 the window starts afresh, but a packet from before the
        // wrap must not seed it: from there the run would take in again what it has had.
        if (fromBeforeTheWrap(seq)) return false;
        expectedSeq_ = windowFloor_ = seq;
    }
    return checkWindow(seq);
}

bool ReceiveWindow::fromBeforeTheWrap(std::uint16_t seq) const {
    constexpr std::uint16_t kUpperHalf = 0x8000;
    constexpr std::uint16_t kFirstQuarter = 0x4000;
    return windowWrapped_ && expectedSeq_ < kFirstQuarter && seq >= kUpperHalf;
}

bool ReceiveWindow::receivedBefore(std::uint16_t seq) const {
    if (fromBeforeTheWrap(seq)) return seq >= wrapFloor_;
    if (expectedSeq_ == 0) return false; // unseeded: nothing else is known
    const std::uint32_t base = expectedSeq_;
    const std::uint32_t s = seq;
    // Every number from the seed up to the base came in, in order; the window starts afresh at
    // every restart and wrap, so the floor is never above the base.
    if (s < base) return s >= windowFloor_;
    if (s == base || s >= base + kSize) return false;
    return (windowBits_ & (1u << (s - base))) != 0;
}

bool ReceiveWindow::checkWindow(std::uint16_t seq) {
    std::uint32_t base = expectedSeq_;
    const std::uint32_t s = seq;
    if (s >= base + kSize) return false;
    if (s < base) return false;
    if (s == base) {
        do {
            windowBits_ >>= 1;
            ++base;
        } while (windowBits_ & 1u);
        // Past 65535 the base wraps to 0, the unseeded state; no bit can stand for a number above
        // 65535, so windowBits is 0 by then.
        expectedSeq_ = static_cast<std::uint16_t>(base);
        if (expectedSeq_ == 0) {
            windowWrapped_ = true;
            wrapFloor_ = windowFloor_;
        }
        return true;
    }
    const std::uint32_t bit = 1u << (s - base);
    if (windowBits_ & bit) return false;
    windowBits_ |= bit;
    return true;
}
