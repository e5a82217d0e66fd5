// The two time bases: an installed clock replaces the system's on both, and removing it brings
// the system's back.
#include <ctime>
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/manual_clock.h"

namespace platform = kestrune::platform;

TEST(Clock, InstalledClockAnswersBothTimeBases) {
    ManualClock clock(0xFFFFFFF0u, 42);
    EXPECT_EQ(platform::tickCount(), 0xFFFFFFF0u);
    EXPECT_EQ(platform::calendarSeconds(), 42);
    clock.advanceMs(0x20);
    clock.advanceSeconds(10);
    EXPECT_EQ(platform::tickCount(), 0x10u); // wrapped
    EXPECT_EQ(platform::calendarSeconds(), 52);
}

TEST(Clock, RemovingTheClockRestoresTheSystemTime) {
    { ManualClock clock(7, 7); }
    // The system's calendar seconds agree with the C library's; the margin covers a second
    // boundary between the two readings.
    const std::int64_t before = static_cast<std::int64_t>(std::time(nullptr));
    const std::int64_t seconds = platform::calendarSeconds();
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, before + 2);
    EXPECT_NE(platform::tickCount(), 7u);
}

TEST(Clock, SystemTickCountDoesNotRunBackwards) {
    // Two readings in a row: the unsigned difference is small, even across a wrap.
    const std::uint32_t first = platform::tickCount();
    const std::uint32_t second = platform::tickCount();
    EXPECT_LT(static_cast<std::uint32_t>(second - first), 1000u);
}
