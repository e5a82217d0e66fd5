// The receive window's decisions as its rules state them, written apart from the library's code,
// so that the checker knows which server packet the library must accept and which it must refuse,
// and which refused one it must acknowledge again. The rules: 32 numbers from the lowest not yet
// received; the first numbered packet seeds it; the in-order run past 65535 leaves it unseeded
// again. After such a wrap, until something seeds it, no number that run took in (from its seed to
// 65535) and no number of the upper half may seed it, 1 apart; once seeded, the run's numbers a
// quarter of the range or more above the base still count as taken in.
#pragma once

#include <cstdint>

namespace sim {

class ReferenceWindow {
public:
    // Whether a packet numbered seq (not 0) is to be accepted; it is taken in if so.
    bool accept(std::uint16_t seq) {
        std::uint32_t s = seq;
        if (base_ == 0) {
            if (wrapped_ && s != 1 && (s >= 0x8000 || s >= lastRunFrom_)) return false;
            base_ = seededAt_ = s;
        }
        if (s < base_ || s >= base_ + 32) return false;
        if (s == base_) {
            do {
                bits_ >>= 1;
                ++base_;
            } while (bits_ & 1u);
            if (base_ == 0x10000) {
                base_ = 0;
                bits_ = 0;
                wrapped_ = true;
                lastRunFrom_ = seededAt_;
            }
            return true;
        }
        const std::uint32_t bit = 1u << (s - base_);
        if (bits_ & bit) return false;
        bits_ |= bit;
        return true;
    }

    // For a number the window has just refused: whether it was taken in before (a copy, which
    // the client acknowledges again when it is a login reply or data).
    bool takenInBefore(std::uint16_t seq) const {
        const std::uint32_t s = seq;
        const bool ofTheLastRun = wrapped_ && s >= lastRunFrom_;
        if (base_ == 0) return ofTheLastRun;
        if (s < base_) return s >= seededAt_;
        if (s < base_ + 32) return s != base_ && (bits_ >> (s - base_) & 1u) != 0;
        return ofTheLastRun && s - base_ >= 0x4000;
    }

    void reset() { *this = ReferenceWindow(); }

private:
    std::uint32_t base_ = 0; // 0: not seeded
    std::uint32_t bits_ = 0;
    std::uint32_t seededAt_ = 0;
    bool wrapped_ = false;
    std::uint32_t lastRunFrom_ = 0; // where the run that wrapped last was seeded
};

} // namespace sim
