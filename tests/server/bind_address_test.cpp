// The addresses a server may bind, and those it refuses before the system sees them.
#include "server/bind_address.h"

#include <gtest/gtest.h>

#include <string>

#include "server/posix/batch_socket.h"

namespace kestrune::server {
namespace {

struct BindCase {
    const char* text;
    const char* refusalHas; // nullptr: taken
};

TEST(BindAddress, TakesUnicastAndAnyAndRefusesGroupsBroadcastAndMalformedText) {
    const BindCase cases[] = {
        {"127.0.0.1", nullptr},        {"0.0.0.0", nullptr},
        {"10.1.2.3", nullptr},         {"223.255.255.254", nullptr},
        {"224.0.0.1", "multicast"},    {"239.255.255.250", "multicast"},
        {"255.255.255.255", "broadcast"}, {"240.0.0.1", "reserved"},
        {"0.1.2.3", "0.0.0.0/8"},      {"127.0.0.256", "dotted-decimal"},
        {"127.0.0", "dotted-decimal"}, {"127.0.0.1 ", "dotted-decimal"},
        {"127.0.0.0001", "dotted-decimal"}, {"", "dotted-decimal"},
        {"a.b.c.d", "dotted-decimal"},
    };
    for (const BindCase& c : cases) {
        std::uint8_t address[4];
        const char* why = bindAddressRefusal(c.text, address);
        if (!c.refusalHas) {
            EXPECT_EQ(why, nullptr) << c.text << ": " << why;
        } else {
            ASSERT_NE(why, nullptr) << c.text;
            EXPECT_NE(std::string(why).find(c.refusalHas), std::string::npos) << c.text << ": " << why;
        }
    }
    std::uint8_t address[4];
    EXPECT_NE(bindAddressRefusal(nullptr, address), nullptr);
}

TEST(BindAddress, TheSocketRefusesAGroupAddressWithoutBindingIt) {
    BatchSocket socket;
    EXPECT_FALSE(socket.open("224.0.0.1", 0));
    ASSERT_NE(socket.refusal(), nullptr);
    EXPECT_EQ(socket.descriptor(), -1);
    BatchSocket loopback;
    EXPECT_TRUE(loopback.open("127.0.0.1", 0));
    EXPECT_EQ(loopback.refusal(), nullptr);
}

} // namespace
} // namespace kestrune::server
