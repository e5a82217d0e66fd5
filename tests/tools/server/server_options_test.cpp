#include "server/server_options.h"

#include <gtest/gtest.h>

namespace kestrune::server {
namespace {

TEST(ServerOptions, DefaultsBindLoopbackOnAChosenPort) {
    const ServerOptionsParse parsed = parseServerOptions({});
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(parsed.options.bind, "127.0.0.1");
    // Binding a socket to port 0 makes the system pick a free port.
    EXPECT_EQ(parsed.options.port, 0);
    EXPECT_EQ(parsed.options.echo.replyCode, 0);
    EXPECT_EQ(parsed.options.echo.quirk, Quirk::None);
    EXPECT_DOUBLE_EQ(parsed.options.faults.loss, 0);
    EXPECT_FALSE(parsed.options.haveSeed);
}

TEST(ServerOptions, EveryOptionInBothForms) {
    const ServerOptionsParse parsed = parseServerOptions(
        {"--bind", "0.0.0.0", "--port=9000", "--reply-code", "255", "--loss", "0.3", "--dup=1",
         "--reorder", ".25", "--seed", "18446744073709551615", "--resend-ms", "20",
         "--max-resends=0", "--hold-ms", "5", "--quirk", "short-block", "--pcap", "/tmp/s.pcap",
         "--delay-ms", "60000", "--jitter-ms=7"});
    ASSERT_TRUE(parsed.ok) << parsed.error;
    const ServerOptions& o = parsed.options;
    EXPECT_EQ(o.bind, "0.0.0.0");
    EXPECT_EQ(o.port, 9000);
    EXPECT_EQ(o.echo.replyCode, 255);
    EXPECT_DOUBLE_EQ(o.faults.loss, 0.3);
    EXPECT_DOUBLE_EQ(o.faults.duplicate, 1);
    EXPECT_DOUBLE_EQ(o.faults.reorder, 0.25);
    EXPECT_TRUE(o.haveSeed);
    EXPECT_EQ(o.seed, UINT64_MAX);
    EXPECT_EQ(o.echo.resendMs, 20u);
    EXPECT_EQ(o.echo.maxResends, 0u);
    EXPECT_EQ(o.faults.holdMs, 5u);
    EXPECT_EQ(o.faults.delayMs, 60'000u);
    EXPECT_EQ(o.faults.jitterMs, 7u);
    EXPECT_FALSE(o.faults.none());
    EXPECT_FALSE(parseServerOptions({"--delay-ms", "60001"}).ok);
    EXPECT_FALSE(parseServerOptions({"--jitter-ms", "-1"}).ok);
    EXPECT_TRUE(parseServerOptions({"--delay-ms", "0", "--jitter-ms", "0"}).options.faults.none());
    EXPECT_FALSE(parseServerOptions({"--jitter-ms", "1"}).options.faults.none());
    EXPECT_EQ(o.echo.quirk, Quirk::ShortBlock);
    EXPECT_EQ(o.pcap, "/tmp/s.pcap");
    EXPECT_EQ(parseServerOptions({}).options.pcap, "");
    EXPECT_FALSE(parseServerOptions({"--pcap="}).ok);
    EXPECT_EQ(parseServerOptions({"--quirk", "empty-body"}).options.echo.quirk, Quirk::EmptyBody);
    EXPECT_TRUE(parseServerOptions({"--help"}).options.help);
}

TEST(ServerOptions, LimitsAndLogging) {
    const ServerOptionsParse defaults = parseServerOptions({});
    EXPECT_EQ(defaults.options.echo.maxClients, 10'000u);
    EXPECT_EQ(defaults.options.echo.idleMs, 120'000u);
    EXPECT_EQ(defaults.options.echo.maxResends, 2u);
    EXPECT_FALSE(defaults.options.quiet);
    EXPECT_EQ(defaults.options.logEvery, 1u);

    const ServerOptionsParse parsed = parseServerOptions(
        {"--max-clients", "70000", "--idle-s=5", "--quiet", "--log-every", "100", "--stats-s", "10"});
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(parsed.options.echo.maxClients, 70'000u);
    // Given in seconds, kept in milliseconds: 5 becomes 5000.
    EXPECT_EQ(parsed.options.echo.idleMs, 5'000u);
    EXPECT_TRUE(parsed.options.quiet);
    EXPECT_EQ(parsed.options.logEvery, 100u);
    EXPECT_EQ(parsed.options.statsSeconds, 10u);

    // The first list names its type so that the bare ones after it convert to the same. Zero is
    // refused for these three limits, and --quiet takes no value.
    for (const std::vector<std::string_view>& bad :
         {std::vector<std::string_view>{"--max-clients", "0"}, {"--idle-s", "0"}, {"--log-every", "0"},
          {"--quiet=1"}, {"--manual-clock"}})
        EXPECT_FALSE(parseServerOptions(bad).ok) << bad[0];
    // --manual-clock is accepted only when the second argument is true; the loop above shows it
    // refused without.
    EXPECT_TRUE(parseServerOptions({"--manual-clock"}, true).options.manualClock) << "the test build";
}

} // namespace
} // namespace kestrune::server
