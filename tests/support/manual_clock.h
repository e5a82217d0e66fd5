// A clock that tests move by hand; installed for its lifetime. It starts away from zero on both
// time bases so that no test passes by accident of a zero start.
#pragma once

#include <cstdint>

#include "platform/platform.h"

class ManualClock : public kestrune::platform::Clock {
public:
    explicit ManualClock(std::uint32_t tick = 5'000'000u, std::int64_t seconds = 1'700'000'000)
        : tick_(tick), seconds_(seconds) {
        kestrune::platform::installClock(this);
    }
    ~ManualClock() override { kestrune::platform::installClock(nullptr); }
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    std::uint32_t tickCount() override { return tick_; }
    std::int64_t calendarSeconds() override { return seconds_; }

    void setTick(std::uint32_t tick) { tick_ = tick; }
    void advanceMs(std::uint32_t ms) { tick_ += ms; } // wraps like the real counter
    void setSeconds(std::int64_t seconds) { seconds_ = seconds; }
    void advanceSeconds(std::int64_t seconds) { seconds_ += seconds; }

private:
    std::uint32_t tick_;
    std::int64_t seconds_;
};
