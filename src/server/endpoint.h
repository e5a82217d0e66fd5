// A client's address and port: what the server tells its clients apart by.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace kestrune::server {

struct Endpoint {
    std::uint8_t address[4] = {0, 0, 0, 0};
    std::uint16_t port = 0;

    static Endpoint from(const kestrune::platform::SocketAddress& socketAddress);
    kestrune::platform::SocketAddress socketAddress() const;
    // Address and port in one number, for ordered maps.
    std::uint64_t key() const;
    std::string text() const; // "127.0.0.1:5000"
};

} // namespace kestrune::server
