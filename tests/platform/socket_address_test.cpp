// Host-text parsing, unicast addresses and the address fields: what decides whether a datagram is the peer's.
#include <cstring>
#include <gtest/gtest.h>

#include "platform/platform.h"

namespace platform = kestrune::platform;

namespace {
struct ParseCase {
    const char* text;
    bool ok;
    std::uint8_t bytes[4];
};

// Checked against the system's own reader where there is one (posix_ipv4_text_test.cpp); these
// hold on every platform.
const ParseCase kParseCases[] = {
    {"127.0.0.1", true, {127, 0, 0, 1}},
    {"0.0.0.0", true, {0, 0, 0, 0}},
    {"192.168.10.254", true, {192, 168, 10, 254}},
    {"255.255.255.255", true, {255, 255, 255, 255}},
    {"127.1", true, {127, 0, 0, 1}},
    {"1.2.3", true, {1, 2, 0, 3}},
    {"10.65535", true, {10, 0, 255, 255}},
    {"3232235777", true, {192, 168, 1, 1}},
    {"0x7f.0.0.1", true, {127, 0, 0, 1}},
    {"010.0.0.1", true, {8, 0, 0, 1}},
    {"127.0.0.01", true, {127, 0, 0, 1}},
    {"1.2.3.4 ", true, {1, 2, 3, 4}},
    {"256.0.0.1", false, {255, 255, 255, 255}},
    {"1.2.3.4.5", false, {255, 255, 255, 255}},
    {"1..2.3", false, {255, 255, 255, 255}},
    {"1.2.3.", false, {255, 255, 255, 255}},
    {"", false, {255, 255, 255, 255}},
    {" 1.2.3.4", false, {255, 255, 255, 255}},
    {"1.2.3.4x", false, {255, 255, 255, 255}},
    {"-1.2.3.4", false, {255, 255, 255, 255}},
    {"1234.1.1.1", false, {255, 255, 255, 255}},
    {"08.0.0.1", false, {255, 255, 255, 255}},
    {"4294967296", false, {255, 255, 255, 255}},
    {"localhost", false, {255, 255, 255, 255}},
};
} // namespace

TEST(ParseIpv4, TableOfTexts) {
    for (const ParseCase& c : kParseCases) {
        std::uint8_t bytes[4] = {9, 9, 9, 9};
        EXPECT_EQ(platform::parseIpv4(c.text, bytes), c.ok) << c.text;
        EXPECT_EQ(std::memcmp(bytes, c.bytes, 4), 0) << c.text;
    }
}

// Null is refused like a malformed text, and the old contents of the output are overwritten in the
// same way.
TEST(ParseIpv4, NullTextIsNotAnAddress) {
    std::uint8_t bytes[4] = {1, 2, 3, 4};
    EXPECT_FALSE(platform::parseIpv4(nullptr, bytes));
    EXPECT_EQ(bytes[0], 255);
    EXPECT_EQ(bytes[3], 255);
}

TEST(UnicastIpv4, RefusesThisNetworkMulticastAndReserved) {
    const struct {
        std::uint8_t bytes[4];
        bool unicast;
    } cases[] = {
        {{0, 0, 0, 0}, false},       {{0, 255, 255, 255}, false}, {{1, 0, 0, 0}, true},
        {{127, 0, 0, 1}, true},      {{223, 255, 255, 255}, true}, {{224, 0, 0, 1}, false},
        {{239, 1, 2, 3}, false},     {{240, 0, 0, 1}, false},     {{255, 255, 255, 255}, false},
        {{192, 168, 1, 255}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::isUnicastIpv4(c.bytes), c.unicast) << int{c.bytes[0]} << "." << int{c.bytes[3]};
}

TEST(SocketAddress, PortIsKeptHighByteFirst) {
    platform::SocketAddress address;
    // 0x1F90 is 31 * 256 + 144 = 8080, so the stored order does not depend on the host's byte
    // order.
    address.setPort(0x1F90); // 8080
    EXPECT_EQ(address.port[0], 0x1F);
    EXPECT_EQ(address.port[1], 0x90);
    EXPECT_EQ(address.portNumber(), 8080);
}

TEST(SocketAddress, SameEndpointComparesFamilyAddressAndPortOnly) {
    platform::SocketAddress a;
    a.family = platform::kFamilyIpv4;
    a.setPort(5000);
    platform::parseIpv4("10.0.0.1", a.address);

    platform::SocketAddress same = a;
    same.zero[3] = 7; // padding does not matter
    EXPECT_TRUE(a.sameEndpoint(same));

    // Each variant changes one field of a copy, so a failure points at that field. Ports 5000 and
    // 5001 are 0x1388 and 0x1389 and differ only in the low byte, and the addresses differ only in
    // the last one, so a comparison that stops early is caught.
    platform::SocketAddress otherPort = a;
    otherPort.setPort(5001);
    platform::SocketAddress otherAddress = a;
    otherAddress.address[3] = 2;
    platform::SocketAddress otherFamily = a;
    otherFamily.family = 23;
    EXPECT_FALSE(a.sameEndpoint(otherPort));
    EXPECT_FALSE(a.sameEndpoint(otherAddress));
    EXPECT_FALSE(a.sameEndpoint(otherFamily));
}
