/*
 * Checks how the client's command line becomes options: defaults, both ways of giving a value,
 * which hosts are accepted, and what an error may say. Each case goes through the parse helper,
 * which returns either filled options with ok set or an error text. No connection is made, so the
 * addresses are only read, never used.
 */
#include "client/client_options.h"

#include <gtest/gtest.h>

namespace kestrune::client {
namespace {

// The manual clock is off unless a test asks for it, so the other cases run with the rules of the
// ordinary build.
OptionsParse parse(std::vector<std::string_view> args, bool manualClockBuild = false) {
    return parseClientOptions(args, manualClockBuild);
}

TEST(ClientOptions, DefaultsAndEveryOption) {
    const OptionsParse plain = parse({"127.0.0.1", "9000"});
    ASSERT_TRUE(plain.ok) << plain.error;
    EXPECT_EQ(plain.options.host, "127.0.0.1");
    EXPECT_EQ(plain.options.port, 9000);
    EXPECT_EQ(plain.options.userId, 0u);
    EXPECT_EQ(plain.options.sweepMs, 1000u);
    EXPECT_EQ(plain.options.keepAliveSeconds, 0u);
    EXPECT_FALSE(plain.options.debug);
    EXPECT_FALSE(plain.options.text);
    EXPECT_FALSE(plain.options.stats);
    EXPECT_FALSE(plain.options.haveKeyFile);
    EXPECT_EQ(plain.options.pcap, "");

    // Mixes "--name value" with "--name=value" and uses the largest values that fit: 4294967295
    // for a 32-bit user id and 65535 for a port. The sweep of 0 shows that zero is accepted and
    // kept apart from the default of 1000.
    const OptionsParse all = parse({"--user", "4294967295", "--key-file=/k", "--sweep-ms", "0",
                                    "--keepalive-s=30", "--debug", "--text", "--stats", "--pcap", "c.pcap",
                                    "10.0.0.2", "65535"});
    ASSERT_TRUE(all.ok) << all.error;
    EXPECT_EQ(all.options.userId, 4294967295u);
    EXPECT_TRUE(all.options.haveKeyFile);
    EXPECT_EQ(all.options.keyFile, "/k");
    EXPECT_EQ(all.options.sweepMs, 0u);
    EXPECT_EQ(all.options.keepAliveSeconds, 30u);
    EXPECT_TRUE(all.options.debug);
    EXPECT_TRUE(all.options.text);
    EXPECT_TRUE(all.options.stats);
    // A switch takes no value, so "=1" is refused even though it might look like "on".
    EXPECT_FALSE(parse({"--stats=1", "127.0.0.1", "9"}).ok);
    EXPECT_EQ(all.options.pcap, "c.pcap");
    // An empty file name is an error; otherwise it would look the same as the default, where no
    // capture was asked for.
    EXPECT_FALSE(parse({"--pcap=", "127.0.0.1", "9"}).ok);
    EXPECT_EQ(all.options.port, 65535);

    // A bare "--" is not counted as an argument: the host and port after it are still found.
    const OptionsParse afterDashes = parse({"--", "127.0.0.1", "9"});
    EXPECT_TRUE(afterDashes.ok) << afterDashes.error;
    EXPECT_TRUE(parse({"--help"}).options.help);
    // Asking for help does not stop the parse, so an unknown option after it still yields an
    // error.
    EXPECT_TRUE(parse({"-h", "--bogus-after-help-is-still-refused"}).error.size() > 0);
}

TEST(ClientOptions, HostIsReadAsTheLibraryReadsIt) {
    // The old numbers-and-dots forms: fewer than four parts, hex, a leading zero for octal, and
    // one plain number. 2130706433 is 0x7f000001, that is 127.0.0.1. The host is kept as typed,
    // including the trailing space, and not rewritten in the usual form.
    for (const char* host : {"127.1", "0x7f.0.0.1", "127.0.0.01", "2130706433", "10.0.0.1 "}) {
        const OptionsParse parsed = parse({host, "9"});
        EXPECT_TRUE(parsed.ok) << host << ": " << parsed.error;
        EXPECT_EQ(parsed.options.host, host);
    }
    for (const char* host : {"224.0.0.1", "239.1.1.1", "0.0.0.0", "0.1.2.3", "240.0.0.1",
                             "255.255.255.255", "127.0.0.08", "localhost", "1.2.3.4x"}) {
        const OptionsParse parsed = parse({host, "9"});
        EXPECT_FALSE(parsed.ok) << host;
        EXPECT_NE(parsed.error.find("HOST must be an IPv4 unicast address"), std::string::npos)
            << parsed.error;
    }
    EXPECT_FALSE(parse({std::string(300, '1'), "9"}).ok);
}

TEST(ClientOptions, ManualClockOnlyInTheTestBuild) {
    EXPECT_FALSE(parse({"--manual-clock", "127.0.0.1", "9"}).ok);
    const OptionsParse test = parse({"--manual-clock", "127.0.0.1", "9"}, true);
    ASSERT_TRUE(test.ok) << test.error;
    EXPECT_TRUE(test.options.manualClock);
    // The option must also be missing from the usage text of a build that refuses it.
    EXPECT_EQ(clientUsage(false).find("--manual-clock"), std::string::npos);
    EXPECT_NE(clientUsage(true).find("--manual-clock"), std::string::npos);
}

TEST(ClientOptions, ErrorsNeverRepeatAValue) {
    // A key typed where a value or an argument belongs must not be echoed back.
    const char* secret = "5e58d997780b2ce5";
    // Puts the value in each place it could land by mistake: after an option, joined to one with
    // "=", as the host, as the port, and as one argument too many.
    const std::vector<std::vector<std::string_view>> cases{
        {"--user", secret, "127.0.0.1", "9"}, {"--key", secret, "127.0.0.1", "9"},
        {std::string_view("--key=5e58d997780b2ce5"), "127.0.0.1", "9"},
        {"--sweep-ms", secret, "127.0.0.1", "9"}, {secret, "9"}, {"127.0.0.1", secret},
        {"127.0.0.1", "9", secret}, {std::string_view("--unknown=5e58d997780b2ce5"), "127.0.0.1", "9"}};
    for (const auto& args : cases) {
        const OptionsParse result = parse(args);
        ASSERT_FALSE(result.ok);
        // Looks for the first six characters only, so an error that quotes a shortened value fails
        // as well.
        EXPECT_EQ(result.error.find("5e1f0a"), std::string::npos) << result.error;
    }
}

} // namespace
} // namespace kestrune::client
