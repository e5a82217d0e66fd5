/*
 * Implements the host clock on std::chrono::steady_clock, so readings are unrelated to the time of
 * day. Both advance calls do nothing, and manual() returns false to tell callers that time moves
 * by itself.
 */
#include <chrono>

#include "common/host_clock.h"

namespace kestrune::tools {

namespace {

class SystemClock : public HostClock {
public:
    std::uint64_t nowMs() override {
        using namespace std::chrono;
        return static_cast<std::uint64_t>(
            duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    }
    bool manual() const override { return false; }
    void advance(std::uint64_t) override {}
    void advanceMs(std::uint64_t) override {}
};

} // namespace

std::unique_ptr<HostClock> makeSystemClock() { return std::make_unique<SystemClock>(); }

} // namespace kestrune::tools
