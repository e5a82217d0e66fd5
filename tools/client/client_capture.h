// The client's --pcap capture: every datagram the library sends and receives, as it crosses the
// library's socket, through the library's datagram tap. The login packet carries the key in
// clear, so the capture holds the key as the network does.
#pragma once

#include <string>

#include "common/pcap_writer.h"
#include "kestrune/datagram_tap.h"

namespace kestrune::client {

class ClientCapture {
public:
    ClientCapture() = default;
    ~ClientCapture(); // stops the tap
    ClientCapture(const ClientCapture&) = delete;
    ClientCapture& operator=(const ClientCapture&) = delete;

    // Creates the file (owner-only) and sets the library's tap. On failure error says why.
    bool start(const std::string& path, std::string* error);

private:
    static void onDatagram(void* user, const kestrune_datagram* datagram);
    void record(const kestrune_datagram& datagram);

    tools::PcapWriter writer_;
    // The library's socket is bound to every local address: the address it sends from depends
    // on the peer, asked once per peer.
    tools::Ipv4Endpoint lastPeer_;
    tools::Ipv4Endpoint lastLocal_;
    bool havePeer_ = false;
};

} // namespace kestrune::client
