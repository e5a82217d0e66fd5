// Dotted-decimal parsing and the address fields: what decides whether a datagram is the peer's.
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

const ParseCase kParseCases[] = {
    {"127.0.0.1", true, {127, 0, 0, 1}},
    {"0.0.0.0", true, {0, 0, 0, 0}},
    {"192.168.10.254", true, {192, 168, 10, 254}},
    {"255.255.255.255", true, {255, 255, 255, 255}},
    {"256.0.0.1", false, {255, 255, 255, 255}},
    {"1.2.3", false, {255, 255, 255, 255}},
    {"1.2.3.4.5", false, {255, 255, 255, 255}},
    {"1..2.3", false, {255, 255, 255, 255}},
    {"1.2.3.", false, {255, 255, 255, 255}},
    {"", false, {255, 255, 255, 255}},
    {" 1.2.3.4", false, {255, 255, 255, 255}},
    {"1.2.3.4 ", false, {255, 255, 255, 255}},
    {"1.2.3.4x", false, {255, 255, 255, 255}},
    {"-1.2.3.4", false, {255, 255, 255, 255}},
    {"1234.1.1.1", false, {255, 255, 255, 255}},
    {"0x7f.0.0.1", false, {255, 255, 255, 255}},
    {"localhost", false, {255, 255, 255, 255}},
    {"010.0.0.1", false, {255, 255, 255, 255}}, // octal to some readers, decimal to others
    {"127.00.0.1", false, {255, 255, 255, 255}},
    {"10.0.0.0", true, {10, 0, 0, 0}},
};
} // namespace

TEST(ParseIpv4, TableOfTexts) {
    for (const ParseCase& c : kParseCases) {
        std::uint8_t bytes[4] = {9, 9, 9, 9};
        EXPECT_EQ(platform::parseIpv4(c.text, bytes), c.ok) << c.text;
        EXPECT_EQ(std::memcmp(bytes, c.bytes, 4), 0) << c.text;
    }
}

TEST(ParseIpv4, NullTextIsNotAnAddress) {
    std::uint8_t bytes[4] = {1, 2, 3, 4};
    EXPECT_FALSE(platform::parseIpv4(nullptr, bytes));
    EXPECT_EQ(bytes[0], 255);
    EXPECT_EQ(bytes[3], 255);
}

TEST(SocketAddress, PortIsKeptHighByteFirst) {
    platform::SocketAddress address;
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
