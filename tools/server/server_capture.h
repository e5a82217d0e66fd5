// The server's --pcap capture, taken where the echo engine meets the bad network: what the
// server sends before the network loses or copies it, and what reaches the server through it.
// Without --loss, --dup and --reorder that is exactly what crosses the socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/pcap_writer.h"
#include "server/endpoint.h"

namespace kestrune::server {

class ServerCapture {
public:
    // bind: the server's local address (0.0.0.0 means each datagram carries the address the
    // system sends from to reach its peer). On failure error says why.
    bool open(const std::string& path, const std::string& bind, std::uint16_t localPort,
              std::string* error);

    // Both do nothing when no capture is open.
    void sent(const Endpoint& to, const std::uint8_t* bytes, std::size_t n);
    void received(const Endpoint& from, const std::uint8_t* bytes, std::size_t n);
    bool isOpen() const { return writer_.isOpen(); }

private:
    tools::Ipv4Endpoint local(const Endpoint& peer) const;
    void failed();

    tools::PcapWriter writer_;
    tools::Ipv4Endpoint bound_;
    mutable bool haveLastPeer_ = false;
    mutable std::uint8_t lastPeer_[4] = {0, 0, 0, 0};
    mutable tools::Ipv4Endpoint lastSource_;
};

} // namespace kestrune::server
