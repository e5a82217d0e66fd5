// The receive window's decisions as its rules state them, written apart from the library's code,
// so that the checker knows which server packet the library must accept and which it must refuse.
// The rules: 32 numbers from the lowest not yet received; the first numbered packet seeds it; the
// in-order run past 65535 leaves it unseeded again; after such a wrap, a number in the upper half
// may not seed it (it comes from before the wrap).
#pragma once

#include <cstdint>

namespace sim {

class ReferenceWindow {
public:
    // Whether a packet numbered seq (not 0) is to be accepted; it is taken in if so.
    bool accept(std::uint16_t seq) {
        std::uint32_t s = seq;
        if (base_ == 0) {
            if (wrapped_ && s >= 0x8000) return false;
            base_ = s;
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
            }
            return true;
        }
        const std::uint32_t bit = 1u << (s - base_);
        if (bits_ & bit) return false;
        bits_ |= bit;
        return true;
    }
    void reset() { *this = ReferenceWindow(); }
    // The in-order run has passed 65535 since the last reset.
    bool wrapped() const { return wrapped_; }

private:
    std::uint32_t base_ = 0; // 0: not seeded
    std::uint32_t bits_ = 0;
    bool wrapped_ = false;
};

} // namespace sim
