// The server side of the protocol on a real loopback socket, small enough to trust: it records
// every datagram byte for byte and sends exactly what a test tells it to.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/platform.h"
#include "transport/packet.h"

class TestServer : public kestrune::platform::AsyncSocket {
public:
    struct Datagram {
        std::vector<std::uint8_t> bytes;
        kestrune::platform::SocketAddress from;
        PacketHeader header() const { return PacketHeader::parse(bytes.data(), bytes.size()); }
        std::vector<std::uint8_t> body() const {
            return bytes.size() > kHeaderSize
                       ? std::vector<std::uint8_t>(bytes.begin() + kHeaderSize, bytes.end())
                       : std::vector<std::uint8_t>();
        }
    };

    TestServer(); // bound to 127.0.0.1 on a port the system chooses
    std::uint16_t port() const { return port_; }

    // Pumps the message loop until `count` datagrams have arrived in all (bounded guard).
    bool waitForDatagrams(std::size_t count);
    // Pumps a few rounds so that anything in flight arrives; for checks that nothing came.
    void settle();

    // The session id and number of the last login the server saw.
    std::uint32_t sessionId() const;

    // Server packets to the client that sent the last datagram.
    void send(std::uint16_t seq, std::uint16_t ack, std::uint16_t command,
              const std::vector<std::uint8_t>& body, std::uint32_t sessionIdOverride = 0);
    void sendLoginReply(std::uint16_t seq, std::uint16_t ack, std::uint8_t code);
    void sendData(std::uint16_t seq, std::uint16_t ack, std::uint16_t code1, std::uint16_t code2,
                  const std::vector<std::uint8_t>& block);
    void sendRaw(const std::vector<std::uint8_t>& bytes);

    // Datagrams with this command, in arrival order.
    std::vector<Datagram> withCommand(std::uint16_t command) const;

    std::vector<Datagram> received;
    kestrune::platform::SocketAddress client;

protected:
    void onReceive(int errorCode) override;

private:
    std::uint16_t port_ = 0;
};

// A data body as the server sends it: two codes, a length and the block.
std::vector<std::uint8_t> dataBody(std::uint16_t code1, std::uint16_t code2,
                                   const std::vector<std::uint8_t>& block);
