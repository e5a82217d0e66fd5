// The server side of the protocol on a real loopback socket, small enough to trust: it records
// every datagram byte for byte (as a UdpPeer) and sends exactly what a test tells it to.
#pragma once

#include <cstdint>
#include <vector>

#include "support/udp_peer.h"
#include "transport/packet.h"

class TestServer : public UdpPeer {
public:
    static kestrune::PacketHeader headerOf(const ReceivedDatagram& d) {
        return kestrune::PacketHeader::parse(d.bytes.data(), d.bytes.size());
    }
    static std::vector<std::uint8_t> bodyOf(const ReceivedDatagram& d) {
        return d.bytes.size() > kestrune::kHeaderSize
                   ? std::vector<std::uint8_t>(d.bytes.begin() + kestrune::kHeaderSize, d.bytes.end())
                   : std::vector<std::uint8_t>();
    }

    // Pumps the message loop until `count` datagrams have arrived in all (bounded guard).
    bool waitForDatagrams(std::size_t count);
    // Pumps a few rounds so that anything in flight arrives; for checks that nothing came.
    void settle();

    // The session id of the last login the server saw.
    std::uint32_t sessionId() const;

    // Server packets, to the sender of the last datagram.
    void send(std::uint16_t seq, std::uint16_t ack, std::uint16_t command,
              const std::vector<std::uint8_t>& body, std::uint32_t sessionIdOverride = 0);
    void sendLoginReply(std::uint16_t seq, std::uint16_t ack, std::uint8_t code);
    void sendData(std::uint16_t seq, std::uint16_t ack, std::uint16_t code1, std::uint16_t code2,
                  const std::vector<std::uint8_t>& block);
    void sendRaw(const std::vector<std::uint8_t>& bytes);

    // Datagrams with this command, in arrival order.
    std::vector<ReceivedDatagram> withCommand(std::uint16_t command) const;
};

// A data body as the server sends it: two codes, a length and the block.
std::vector<std::uint8_t> dataBody(std::uint16_t code1, std::uint16_t code2,
                                   const std::vector<std::uint8_t>& block);
