// The server's datagram socket, non-blocking, taken in and sent out in batches: one system call
// for up to kBatch datagrams each way (recvmmsg and sendmmsg where the system has them, one
// recvfrom or sendto per datagram otherwise).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "server/endpoint.h"
#include "server/wire.h"

struct ifaddrs;

namespace kestrune::server {

// Whether address is the broadcast address of one of the interfaces in list (getifaddrs's),
// and none's own address.
bool isInterfaceBroadcast(const ifaddrs* list, const std::uint8_t address[4]);

class BatchSocket {
public:
    static constexpr std::size_t kBatch = 64;
    // Room for more than a datagram, so that a longer one is seen as such and refused.
    static constexpr std::size_t kSlot = 2048;

    BatchSocket() = default;
    ~BatchSocket();
    BatchSocket(const BatchSocket&) = delete;
    BatchSocket& operator=(const BatchSocket&) = delete;

    // False with error() set when the socket cannot be made or bound, and refusal() when the
    // address is none a server may bind (multicast, broadcast: bind_address.h, and the
    // broadcast address of any of the machine's interfaces). reusePort: several sockets of this
    // process share the port (SO_REUSEPORT), the system keeping each client endpoint on one.
    bool open(const std::string& address, std::uint16_t port, bool reusePort = false);
    const char* refusal() const { return refusal_; }
    int descriptor() const { return fd_; }
    std::uint16_t localPort() const;
    int error() const { return error_; }

    // Takes in what is waiting, up to kBatch datagrams: how many. Datagram i is
    // received(i) / receivedLength(i) / sender(i); a longer one than kSlot is cut and flagged.
    std::size_t receive();
    const std::uint8_t* received(std::size_t i) const { return in_[i]; }
    std::size_t receivedLength(std::size_t i) const { return inLength_[i]; }
    bool truncated(std::size_t i) const { return inTruncated_[i]; }
    const Endpoint& sender(std::size_t i) const { return inFrom_[i]; }

    // Queues a datagram of at most kMaxDatagram bytes; the queue goes out when it is full, or
    // on flush(). A datagram the system refuses (its buffer full) is lost, as on any network.
    void send(const Endpoint& to, const std::uint8_t* bytes, std::size_t n);
    void flush();
    std::uint64_t sendFailures() const { return sendFailures_; }

private:
    int fd_ = -1;
    int error_ = 0;
    const char* refusal_ = nullptr;
    std::uint8_t in_[kBatch][kSlot];
    std::size_t inLength_[kBatch] = {};
    bool inTruncated_[kBatch] = {};
    Endpoint inFrom_[kBatch];
    std::uint8_t out_[kBatch][kMaxDatagram];
    std::size_t outLength_[kBatch] = {};
    Endpoint outTo_[kBatch];
    std::size_t queued_ = 0;
    std::uint64_t sendFailures_ = 0;
};

} // namespace kestrune::server
