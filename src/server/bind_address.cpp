#include "server/bind_address.h"

namespace kestrune::server {

const char* bindAddressRefusal(const char* text, std::uint8_t address[4]) {
    constexpr const char* kNotAddress = "the bind address is not a dotted-decimal IPv4 address";
    if (!text) return kNotAddress;
    const char* p = text;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *p++ != '.') return kNotAddress;
        unsigned value = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9' && digits < 4) {
            value = value * 10 + static_cast<unsigned>(*p++ - '0');
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255) return kNotAddress;
        address[part] = static_cast<std::uint8_t>(value);
    }
    if (*p != '\0') return kNotAddress;
    const std::uint8_t first = address[0];
    if (first >= 224 && first <= 239) return "the bind address is a multicast address";
    if (first >= 240) return "the bind address is a broadcast or reserved address";
    const bool any = address[0] == 0 && address[1] == 0 && address[2] == 0 && address[3] == 0;
    if (first == 0 && !any) return "the bind address is in 0.0.0.0/8, which names no host";
    return nullptr;
}

} // namespace kestrune::server
