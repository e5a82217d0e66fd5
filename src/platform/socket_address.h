// An IPv4 address and port as plain bytes, and the reading of address text: values that the
// layers above the platform keep and compare, with no socket and no system header behind them.
#pragma once

#include <cstdint>

namespace kestrune::platform {

constexpr std::uint16_t kFamilyIpv4 = 2;

// An IPv4 socket address with the field layout of the 16-byte system structure, numbers kept as
// wire bytes so that no code above this layer needs the system's byte-order functions.
struct SocketAddress {
    std::uint16_t family = 0;
    std::uint8_t port[2] = {0, 0};    // high byte first
    std::uint8_t address[4] = {0, 0, 0, 0}; // as written in dotted form
    std::uint8_t zero[8] = {0, 0, 0, 0, 0, 0, 0, 0};

    std::uint16_t portNumber() const { return static_cast<std::uint16_t>(port[0] << 8 | port[1]); }
    void setPort(std::uint16_t value) {
        port[0] = static_cast<std::uint8_t>(value >> 8);
        port[1] = static_cast<std::uint8_t>(value);
    }
    // Family, address and port: what decides whether a datagram comes from the peer.
    bool sameEndpoint(const SocketAddress& other) const;
};
static_assert(sizeof(SocketAddress) == 16, "the socket address is 16 bytes");

// IPv4 text to address bytes, read as inet_addr and inet_aton read it (1 to 4 parts; decimal,
// octal after a leading 0, hex after 0x; the same value). False when the text is not an address,
// in which case the bytes are set to 255.255.255.255.
bool parseIpv4(const char* text, std::uint8_t address[4]);

// False for the addresses that name no single host: 0.0.0.0/8, 224.0.0.0/4 (multicast) and
// 240.0.0.0/4 (reserved, with 255.255.255.255 among them).
bool isUnicastIpv4(const std::uint8_t address[4]);

} // namespace kestrune::platform
