// The time a session is told by whoever drives it: the session reads no clock of its own.
#pragma once

#include <cstdint>

namespace kestrune {

struct SessionTime {
    // The millisecond tick counter (wraps at 2^32): round trips, the silence test.
    std::uint32_t tickMs = 0;
    // Calendar seconds: when a queued packet is due again.
    std::int64_t seconds = 0;
};

} // namespace kestrune
