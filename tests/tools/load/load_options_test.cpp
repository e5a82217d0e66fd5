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
