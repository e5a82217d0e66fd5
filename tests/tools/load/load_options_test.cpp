#include "load/load_options.h"

#include <gtest/gtest.h>

#include <array>

namespace kestrune::load {
namespace {

std::array<std::uint8_t, 4> addressOf(const LoadOptions& options) {
    return {options.address[0], options.address[1], options.address[2], options.address[3]};
}

// --host is read as the library reads a login's host: each text the library takes gives the
// address the library would send to, and the generator connects to those four bytes.
TEST(LoadOptions, HostIsReadAsTheLibraryReadsIt) {
    struct Case {
        const char* text;
        std::array<std::uint8_t, 4> address;
    };
    const Case cases[] = {
        {"127.0.0.1", {127, 0, 0, 1}},
        {"127.1", {127, 0, 0, 1}},         // a.b: b fills 24 bits
        {"0x7f.0.0.2", {127, 0, 0, 2}},    // hex part
        {"012.0.0.1", {10, 0, 0, 1}},      // octal part
        {"192.0.2.200", {192, 0, 2, 200}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const LoadOptionsParse parsed = parseLoadOptions({"--host", c.text, "--port", "9"});
        ASSERT_TRUE(parsed.ok) << parsed.error;
        EXPECT_EQ(addressOf(parsed.options), c.address);
    }
    const LoadOptionsParse defaults = parseLoadOptions({"--port", "9"});
    ASSERT_TRUE(defaults.ok);
    EXPECT_EQ(addressOf(defaults.options), (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
}

} // namespace
} // namespace kestrune::load

namespace kestrune::load {
namespace {

// Command lines refused with the reason, and their neighbours that are taken.
TEST(LoadOptions, RefusesWhatCannotRunAndTakesItsNeighbours) {
    struct Case {
        std::vector<std::string_view> args;
        const char* error; // nullptr: taken
    };
    const Case cases[] = {
        {{"--ramp-s", "10.5", "--duration", "10", "--port", "9"},
         "--ramp-s 10.5 is longer than --duration 10: the last logins would come after the sending ends"},
        {{"--duration", "1", "--port", "9"}, nullptr}, // the default ramp of 1 s fits
        {{"--ramp-s", "10", "--duration", "10", "--port", "9"}, nullptr},
        {{"--duration", "2", "--ramp-s", "3", "--port", "9"}, "--ramp-s 3 is longer than --duration 2: the last logins would come after the sending ends"},
        {{"--json", "--port", "9"}, "unexpected argument 9 (see --help)"}, // --json took "--port"
        {{"--port", "9", "--json"}, "--json needs a value (see --help)"},
        {{"--port", "9", "--histogram="}, "--histogram:  is not a file name"},
        {{"--version"}, nullptr}, // no --port needed
        {{"--version=1"}, "--version takes no value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.size() > 1 ? std::string(c.args[0]) + " " + std::string(c.args[1]) : std::string(c.args[0]));
        const LoadOptionsParse parsed = parseLoadOptions(c.args);
        EXPECT_EQ(parsed.ok, c.error == nullptr) << parsed.error;
        if (c.error) {
            EXPECT_EQ(parsed.error, c.error);
        }
    }
    const LoadOptionsParse files = parseLoadOptions({"--port", "9", "--json", "run.json", "--histogram=run.svg"});
    ASSERT_TRUE(files.ok) << files.error;
    EXPECT_EQ(files.options.jsonPath, "run.json");
    EXPECT_EQ(files.options.histogramPath, "run.svg");
}

} // namespace
} // namespace kestrune::load
