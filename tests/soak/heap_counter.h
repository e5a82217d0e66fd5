// Live heap use of the soak executable, counted by its own global operator new and delete: what
// a run's checkpoints compare to show that memory does not grow with the number of packets.
#pragma once

#include <cstddef>

namespace heap {

struct Usage {
    std::size_t liveBytes = 0;
    std::size_t liveBlocks = 0;
};

Usage usage();
// The most live bytes since the last reset.
std::size_t peakBytes();
void resetPeak();

} // namespace heap
