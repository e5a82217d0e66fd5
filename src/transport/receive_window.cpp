#include "transport/receive_window.h"

namespace kestrune {

namespace {

constexpr std::uint16_t kUpperHalf = 0x8000;
constexpr std::uint32_t kQuarter = 0x4000;
constexpr std::uint16_t kFirstAfterTheWrap = 1;

} // namespace

ReceiveWindow ReceiveWindow::at(std::uint16_t expected, std::uint32_t bits) {
    ReceiveWindow window;
    window.expectedSeq_ = expected;
    window.windowBits_ = bits;
    window.windowFloor_ = expected;
    return window;
}

bool ReceiveWindow::accept(std::uint16_t seq) {
    if (expectedSeq_ == 0) {
        if (keptFromSeeding(seq)) return false;
        expectedSeq_ = windowFloor_ = seq;
    }
    return checkWindow(seq);
}

bool ReceiveWindow::keptFromSeeding(std::uint16_t seq) const {
    if (!windowWrapped_ || expectedSeq_ != 0 || seq == kFirstAfterTheWrap) return false;
    return inWrappedRun(seq) || seq >= kUpperHalf;
}

bool ReceiveWindow::receivedBefore(std::uint16_t seq) const {
    if (expectedSeq_ == 0) return inWrappedRun(seq); // waiting for a seed: only the run that wrapped
    const std::uint32_t base = expectedSeq_;
    const std::uint32_t s = seq;
    // Every number from the seed up to the base came in, in order; the window starts afresh at
    // every restart and wrap, so the floor is never above the base.
    if (s < base) return s >= windowFloor_;
    if (s == base) return false;
    if (s >= base + kSize) return s >= base + kQuarter && inWrappedRun(seq);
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

} // namespace kestrune
