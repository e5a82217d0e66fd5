/*
 * Records datagrams through a pcap writer, with source and destination ordered by direction: sent
 * puts the local address first, received the peer's. open must succeed first, since both skip the
 * write until the writer is open. The local address is the bound one or, for a wildcard bind,
 * comes from a one-entry cache of the system's answers.
 */
#include "server/server_capture.h"

#include <cstring>
#include <iostream>

#include "common/text_parse.h"

namespace kestrune::server {

namespace {

tools::Ipv4Endpoint endpointOf(const Endpoint& endpoint) {
    tools::Ipv4Endpoint out;
    std::memcpy(out.address, endpoint.address, 4);
    out.port = endpoint.port;
    return out;
}

} // namespace

bool ServerCapture::open(const std::string& path, const std::string& bind, std::uint16_t localPort,
                         std::string* error) {
    // error must not be null, as it is written on failure.
    if (!tools::parseIpv4(bind, bound_.address)) {
        *error = "the capture needs a dotted-decimal local address";
        return false;
    }
    bound_.port = localPort;
    return writer_.open(path, error);
}

tools::Ipv4Endpoint ServerCapture::local(const Endpoint& peer) const {
    static constexpr std::uint8_t kAny[4] = {0, 0, 0, 0};
    if (std::memcmp(bound_.address, kAny, 4) != 0) return bound_;
    // Bound to every address: the one the system sends from, asked once per peer address.
    if (!haveLastPeer_ || std::memcmp(lastPeer_, peer.address, 4) != 0) {
        // Only the address is the cache key: two ports of one host share an answer, while two
        // alternating hosts cause a new query each time.
        lastSource_ = tools::sourceFor(endpointOf(peer), bound_.port);
        std::memcpy(lastPeer_, peer.address, 4);
        haveLastPeer_ = true;
    }
    return lastSource_;
}

void ServerCapture::sent(const Endpoint& to, const std::uint8_t* bytes, std::size_t n) {
    if (!writer_.isOpen()) return;
    if (!writer_.write(local(to), endpointOf(to), bytes, n)) failed();
}

void ServerCapture::received(const Endpoint& from, const std::uint8_t* bytes, std::size_t n) {
    if (!writer_.isOpen()) return;
    if (!writer_.write(endpointOf(from), local(from), bytes, n)) failed();
}

void ServerCapture::failed() {
    std::cerr << "error: writing the capture failed; capture stopped" << std::endl;
}

} // namespace kestrune::server
