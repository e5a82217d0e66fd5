// Plain sockets on 127.0.0.1, with nothing between the benchmark and the system calls: the limit
// that the library's own socket work is measured against, and the server side of the library's
// benchmarks (so that both sides of a comparison pay the same for the far end).
#pragma once

#include <cstddef>
#include <cstdint>

namespace bench {

class PlainUdpSocket {
public:
    PlainUdpSocket(); // bound to 127.0.0.1 on a port the system picks, non-blocking
    ~PlainUdpSocket();
    PlainUdpSocket(const PlainUdpSocket&) = delete;
    PlainUdpSocket& operator=(const PlainUdpSocket&) = delete;

    bool ok() const { return descriptor_ >= 0 && port_ != 0; }
    std::uint16_t port() const { return port_; }

    // Where send() goes: 127.0.0.1:port, or the sender of the last datagram received.
    void aimAt(std::uint16_t port);
    void aimAtLastSender();

    int send(const std::uint8_t* data, std::size_t length);
    // One datagram: its length, or -1 when none came within a bounded wait (about a second).
    // A datagram that is waiting already is taken at once, with one call.
    int receive(std::uint8_t* buffer, std::size_t capacity);
    // Takes whatever is waiting without waiting; the number of datagrams taken.
    int drain(std::uint8_t* buffer, std::size_t capacity);
    // True when a datagram is waiting (a probe for checks outside the measured work).
    bool waiting();

private:
    int descriptor_ = -1;
    std::uint16_t port_ = 0;
    // sockaddr_in, kept as bytes so that this header needs no system header.
    alignas(8) unsigned char target_[16] = {};
    alignas(8) unsigned char sender_[16] = {};
};

} // namespace bench
