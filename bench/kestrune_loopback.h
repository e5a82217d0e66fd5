// The library as a host uses it, logged in to a server on 127.0.0.1 in the same process and on
// the same thread. The server is a plain socket that speaks just enough of the protocol for the
// benchmarks (read the client's sequence numbers, answer with data and acknowledgements), so that
// it costs the same as the far end of the plain-socket benchmarks.
#pragma once

#include <cstdint>
#include <memory>

#include "kestrune/kestrune.h"
#include "plain_udp.h"
#include "support/text_capture.h"
#include "transport/packet.h"

namespace bench {

class BenchHost final : public CKestruneModule {
public:
    void UDP_OnRecvData(unsigned char* data, unsigned short length, unsigned short code1,
                        unsigned short code2) override;
    void UDP_OnLoginReply(unsigned short code) override { loginReply = code; }

    std::uint64_t received = 0;
    std::uint64_t receivedBytes = 0;
    int loginReply = -1;
};

class KestruneLoopback {
public:
    KestruneLoopback(); // constructs the host and logs it in; ok() tells whether that worked
    ~KestruneLoopback();
    KestruneLoopback(const KestruneLoopback&) = delete;
    KestruneLoopback& operator=(const KestruneLoopback&) = delete;

    bool ok() const { return ok_; }
    BenchHost& host() { return *host_; }
    PlainUdpSocket& server() { return server_; }

    // One client datagram into the server's buffer: its length, or -1.
    int serverReceive() { return server_.receive(in_, sizeof in_); }
    // Fields of the datagram received last.
    std::uint16_t receivedSeq() const;
    std::uint16_t receivedCommand() const;
    // Server packets to the client: data with the next server sequence number, and keep-alive
    // replies, which carry no sequence number and so are never acknowledged.
    void sendData(std::uint16_t ack, const std::uint8_t* block, std::uint16_t length);
    void sendKeepAliveReply(std::uint16_t ack);
    // Runs the library's message loop until it has delivered a notification (bounded).
    bool dispatchClient();
    // Packets of the client that wait for acknowledgement.
    std::size_t clientQueueLength() const;

private:
    void sendPacket(std::uint16_t seq, std::uint16_t ack, std::uint16_t command,
                    std::size_t bodyLength);
    std::uint16_t nextServerSeq();

    std::unique_ptr<BenchHost> host_;
    PlainUdpSocket server_;
    bool ok_ = false;
    std::uint32_t sessionId_ = 0;
    std::uint16_t serverSeq_ = 100;
    std::uint8_t in_[2048] = {};
    std::uint8_t out_[kestrune::kMaxDatagram] = {};
};

} // namespace bench
