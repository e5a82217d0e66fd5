// The test build of a tool: it links the static core, so it can install its own clock into
// the library's platform layer.
#include <chrono>
#include <ctime>

#include "common/host_clock.h"
#include "platform/platform.h"

namespace kestrune::tools {

namespace {

// Starts at the system's present (so session ids still differ from run to run) and then stands
// still until advanced.
class ManualClock : public HostClock, public kestrune::platform::Clock {
public:
    ManualClock()
        : startSeconds_(static_cast<std::int64_t>(std::time(nullptr))),
          startMs_(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now().time_since_epoch())
                                             .count())),
          ms_(startMs_) {
        kestrune::platform::installClock(this);
    }
    ~ManualClock() override { kestrune::platform::installClock(nullptr); }
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    std::uint64_t nowMs() override { return ms_; }
    bool manual() const override { return true; }
    void advance(std::uint64_t seconds) override { advanceMs(seconds * 1000u); }
    void advanceMs(std::uint64_t ms) override { ms_ += ms; }

    std::uint32_t tickCount() override { return static_cast<std::uint32_t>(ms_); }
    std::int64_t calendarSeconds() override {
        return startSeconds_ + static_cast<std::int64_t>((ms_ - startMs_) / 1000u);
    }

private:
    const std::int64_t startSeconds_;
    const std::uint64_t startMs_;
    std::uint64_t ms_;
};

} // namespace

bool manualClockBuild() { return true; }

std::unique_ptr<HostClock> makeHostClock(bool manual) {
    if (!manual) return makeSystemClock();
    return std::make_unique<ManualClock>();
}

} // namespace kestrune::tools
