// The tools' own clock for their timers (the client's sweep and keep-alive, the server's resends
// and silences). The ordinary build runs on the system's monotonic clock; the test build can
// instead stand the library's clocks still and move them, and these timers with them, only when
// told to ("advance SECONDS"), so that tests see 10-second retransmissions, 10-minute silences
// and 2-minute idle sessions without waiting for them.
#pragma once

#include <cstdint>
#include <memory>

namespace kestrune::tools {

class HostClock {
public:
    virtual ~HostClock() = default;
    // Milliseconds from an arbitrary start; never goes back.
    virtual std::uint64_t nowMs() = 0;
    // Whether time moves only by advance(); the loop then never waits for a timer.
    virtual bool manual() const = 0;
    // Moves a manual clock forward (the library's calendar seconds and tick counter with it).
    virtual void advance(std::uint64_t seconds) = 0;
    // The same by milliseconds: the calendar seconds follow whole seconds of the ms moved.
    virtual void advanceMs(std::uint64_t ms) = 0;
};

// Both are provided by the build variant: the ordinary client's variant knows no manual clock.
bool manualClockBuild();
// A manual clock when asked for and built in, otherwise the system's. Call it before the module
// is constructed: the library reads its clocks from the construction on.
std::unique_ptr<HostClock> makeHostClock(bool manual);

// The system's monotonic clock, shared by both variants.
std::unique_ptr<HostClock> makeSystemClock();

} // namespace kestrune::tools
