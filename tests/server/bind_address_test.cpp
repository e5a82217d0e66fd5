// The addresses a server may bind, and those it refuses before the system sees them.
#include "server/bind_address.h"

#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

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


// Interfaces as getifaddrs reports them. An address added without a broadcast address
// (`ip addr add 10.250.30.2/24 dev h0`, as the network test bed's hosts have) comes with its own
// address as the broadcast; a server binding it was refused ("the broadcast address of an
// interface") and could not start on such a host at all.
struct FakeInterface {
    const char* name;
    unsigned flags;
    std::uint8_t address[4];
    std::uint8_t broadcast[4];
};

class FakeInterfaces {
public:
    explicit FakeInterfaces(std::initializer_list<FakeInterface> interfaces) {
        entries_.resize(interfaces.size());
        addresses_.resize(2 * interfaces.size());
        std::size_t i = 0;
        for (const FakeInterface& fake : interfaces) {
            ifaddrs& entry = entries_[i];
            entry.ifa_name = const_cast<char*>(fake.name);
            entry.ifa_flags = fake.flags;
            entry.ifa_addr = put(2 * i, fake.address);
            entry.ifa_broadaddr = put(2 * i + 1, fake.broadcast);
            entry.ifa_next = i + 1 < interfaces.size() ? &entries_[i + 1] : nullptr;
            ++i;
        }
    }
    const ifaddrs* list() const { return entries_.data(); }

private:
    sockaddr* put(std::size_t slot, const std::uint8_t bytes[4]) {
        sockaddr_in& address = addresses_[slot];
        address.sin_family = AF_INET;
        std::memcpy(&address.sin_addr, bytes, 4);
        return reinterpret_cast<sockaddr*>(&address);
    }
    std::vector<ifaddrs> entries_;
    std::vector<sockaddr_in> addresses_;
};

TEST(BindAddress, AnInterfacesOwnAddressIsNoBroadcastAndItsSubnetBroadcastIs) {
    const FakeInterfaces interfaces{
        {"lo", IFF_UP | IFF_LOOPBACK, {127, 0, 0, 1}, {127, 0, 0, 1}},
        {"h0", IFF_UP | IFF_BROADCAST, {10, 250, 30, 2}, {10, 250, 30, 2}}, // no broadcast set
        {"eth0", IFF_UP | IFF_BROADCAST, {192, 0, 2, 5}, {192, 0, 2, 255}},
        {"ptp0", IFF_UP | IFF_POINTOPOINT, {198, 51, 100, 1}, {198, 51, 100, 2}}, // a peer, no broadcast
    };
    struct Case {
        std::uint8_t address[4];
        bool broadcast;
    };
    const Case cases[] = {
        {{10, 250, 30, 2}, false}, {{192, 0, 2, 5}, false},   {{192, 0, 2, 255}, true},
        {{127, 0, 0, 1}, false},   {{198, 51, 100, 2}, false}, {{10, 250, 30, 255}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isInterfaceBroadcast(interfaces.list(), c.address), c.broadcast)
            << int(c.address[0]) << "." << int(c.address[1]) << "." << int(c.address[2]) << "."
            << int(c.address[3]);
    EXPECT_FALSE(isInterfaceBroadcast(nullptr, cases[2].address));
}

} // namespace
} // namespace kestrune::server
