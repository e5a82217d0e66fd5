/*
 * Records each datagram the tap reports as a packet between two endpoints. start() opens the file
 * and sets the tap, onDatagram() brings each report back to the object, and record() works out the
 * local address and writes.
 */
#include "client/client_capture.h"

#include <cstring>
#include <iostream>

namespace kestrune::client {

ClientCapture::~ClientCapture() {
    // The tap holds a pointer to this object, so it must be cleared before the object goes.
    if (writer_.isOpen()) kestrune_set_datagram_tap(nullptr, nullptr);
}

bool ClientCapture::start(const std::string& path, std::string* error) {
    if (!writer_.open(path, error)) return false;
    kestrune_set_datagram_tap(onDatagram, this);
    return true;
}

void ClientCapture::onDatagram(void* user, const kestrune_datagram* datagram) {
    if (user && datagram) static_cast<ClientCapture*>(user)->record(*datagram);
}

void ClientCapture::record(const kestrune_datagram& datagram) {
    if (!writer_.isOpen()) return;
    tools::Ipv4Endpoint peer;
    std::memcpy(peer.address, datagram.peer_address, 4);
    peer.port = datagram.peer_port;
    // Only the address is compared: the source depends on it, while both ports are taken afresh
    // from each datagram.
    if (!havePeer_ || std::memcmp(peer.address, lastPeer_.address, 4) != 0) {
        lastLocal_ = tools::sourceFor(peer, datagram.local_port);
        lastPeer_ = peer;
        havePeer_ = true;
    }
    tools::Ipv4Endpoint local = lastLocal_;
    local.port = datagram.local_port;
    // Source comes first, so a received datagram runs from peer to local.
    const bool ok = datagram.received
                        ? writer_.write(peer, local, datagram.bytes, datagram.length)
                        : writer_.write(local, peer, datagram.bytes, datagram.length);
    if (!ok) {
        kestrune_set_datagram_tap(nullptr, nullptr);
        std::cerr << "error: writing the capture failed; capture stopped" << std::endl;
    }
}

} // namespace kestrune::client
