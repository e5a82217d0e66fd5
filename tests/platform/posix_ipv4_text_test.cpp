// Host texts are read exactly as the system's own inet_aton reads them: the same texts accepted,
// the same address given, so that no text a host passed to the original call changes meaning.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace platform = kestrune::platform;

namespace {

const std::string kTexts[] = {
    // The four forms, each part decimal, octal or hex.
    "127.0.0.1", "127.1", "127.0.1", "2130706433", "0x7f000001", "017700000001", "0x7f.1",
    "0177.0.0.01", "10.0.0.0", "1.2.3", "1.2.65535", "1.2.65536", "1.16777215", "1.16777216",
    "4294967295", "4294967296", "0xffffffff", "0x100000000", "037777777777", "040000000000",
    "255.255.255.255", "256.0.0.1", "1.256.0.1", "1.2.256.1", "1.2.3.256", "0x0ff.0.0.1",
    "0xFF.0XfF.0x00.0", "010.0.0.1", "127.00.0.1", "00000000000000000000001.2.3.4",
    "0x00000000000000000000001.2", "18446744073709551616", "99999999999999999999999999",
    // Bad digits and prefixes.
    "08.0.0.1", "09", "0x", "0x.1.2.3", "0xg", "0X1G", "1.0x", "0b1", "1e3", "+1.2.3.4",
    "-1.2.3.4",
    // Dots and ends.
    "", ".", "1.", "1.2.3.", "1..2", ".1.2.3", "1.2.3.4.5", "1.2.3.4.", "1.2.3.4x", "1.2.3.4/8",
    " 1.2.3.4", "1.2.3.4 ", "1.2.3.4\tjunk", "1.2.3.4\n", "1.2.3.4\r\n", "1.2.3.4\v", "1.2.3.4\f",
    "1 .2.3.4", "1.2.3.4\x80", "\xb9.2.3.4", "localhost", "::1", "1,2,3,4",
};

TEST(HostText, IsReadAsTheSystemsInetAtonReadsIt) {
    for (const std::string& text : kTexts) {
        SCOPED_TRACE("\"" + text + "\"");
        in_addr reference{};
        const bool expected = inet_aton(text.c_str(), &reference) != 0;
        std::uint8_t bytes[4] = {9, 9, 9, 9};
        ASSERT_EQ(platform::parseIpv4(text.c_str(), bytes), expected);
        std::uint8_t wanted[4] = {255, 255, 255, 255};
        if (expected) std::memcpy(wanted, &reference.s_addr, sizeof wanted);
        EXPECT_EQ(std::memcmp(bytes, wanted, sizeof wanted), 0);
    }
}

} // namespace
