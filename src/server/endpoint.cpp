#include "server/endpoint.h"

namespace kestrune::server {

Endpoint Endpoint::from(const kestrune::platform::SocketAddress& socketAddress) {
    Endpoint endpoint;
    for (int i = 0; i < 4; ++i) endpoint.address[i] = socketAddress.address[i];
    endpoint.port = socketAddress.portNumber();
    return endpoint;
}

kestrune::platform::SocketAddress Endpoint::socketAddress() const {
    kestrune::platform::SocketAddress socketAddress;
    socketAddress.family = kestrune::platform::kFamilyIpv4;
    for (int i = 0; i < 4; ++i) socketAddress.address[i] = address[i];
    socketAddress.setPort(port);
    return socketAddress;
}

std::uint64_t Endpoint::key() const {
    return std::uint64_t{address[0]} << 40 | std::uint64_t{address[1]} << 32 |
           std::uint64_t{address[2]} << 24 | std::uint64_t{address[3]} << 16 | port;
}

std::string Endpoint::text() const {
    return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." +
           std::to_string(address[2]) + "." + std::to_string(address[3]) + ":" +
           std::to_string(port);
}

} // namespace kestrune::server
