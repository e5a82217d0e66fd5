// Live heap use of a test executable, counted by its own global operator new and delete: what
// the soak run's checkpoints compare to show that memory does not grow with the number of
// packets, and what the heap tests read to see that an object was deleted, not leaked. Only an
// executable that links heap_counter.cpp counts; nothing here is thread-safe, and neither
// executable allocates from a second thread while it counts.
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

// Called with every block just before it is given back, while its bytes are still readable: how
// a test sees what a block held when it was freed. nullptr stops watching.
using ReleaseWatcher = void (*)(void* context, const unsigned char* block, std::size_t size);
void watchReleases(ReleaseWatcher watcher, void* context);

} // namespace heap
