#include "transport/transport_statistics.h"

namespace kestrune {

void RoundTripEstimate::sample(std::uint32_t rttMs) {
    const std::uint64_t r = std::uint64_t{rttMs} * 1000u;
    if (samples_ == 0) {
        smoothedUs_ = r;
        variationUs_ = r / 2;
        minMs_ = rttMs;
    } else {
        // The variation takes the old smoothed value, then the smoothed value moves.
        const std::uint64_t deviation = smoothedUs_ > r ? smoothedUs_ - r : r - smoothedUs_;
        variationUs_ = (3 * variationUs_ + deviation) / 4;
        smoothedUs_ = (7 * smoothedUs_ + r) / 8;
        if (rttMs < minMs_) minMs_ = rttMs;
    }
    lastMs_ = rttMs;
    if (samples_ != UINT32_MAX) ++samples_;
}

// Constant-initialised, so counting needs no guard and works from the library's start-up on.
TransportCounters TransportStatistics::processTotalsStore;

} // namespace kestrune
