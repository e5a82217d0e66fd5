// Packet captures of the tools' datagrams: classic pcap files (microsecond timestamps, link
// type raw IPv4) holding each datagram inside real IPv4 and UDP headers built from the two
// endpoints, so that any capture reader takes them as it takes traffic from the network. Every
// record is written with one system call as soon as it is made: a capture survives a crash.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrune::tools {

struct Ipv4Endpoint {
    std::uint8_t address[4] = {0, 0, 0, 0};
    std::uint16_t port = 0;
};

// LINKTYPE_RAW: each record starts with an IPv4 header.
constexpr std::uint32_t kPcapLinkTypeRaw = 101;
// The longest UDP payload an IPv4 datagram can carry.
constexpr std::size_t kMaxUdpPayload = 65535 - 20 - 8;

// The 24-byte file header (little-endian, version 2.4, snapshot length 65535).
std::vector<std::uint8_t> pcapFileHeader();
// One record: the 16-byte record header, then IPv4 (identification id, TTL 64, no options) and
// UDP headers with correct checksums, then the payload (cut at kMaxUdpPayload).
std::vector<std::uint8_t> pcapRecord(const timeval& when, const Ipv4Endpoint& from,
                                     const Ipv4Endpoint& to, std::uint16_t id,
                                     const std::uint8_t* payload, std::size_t length);
// The Internet checksum (RFC 1071) of the bytes, with initial partial sum.
std::uint16_t internetChecksum(const std::uint8_t* bytes, std::size_t length, std::uint32_t sum = 0);

// The address this host sends from to reach `to`: what a socket bound to 0.0.0.0 puts in its
// datagrams. Asks the system's routing (a connected UDP socket, nothing sent); 0.0.0.0 if it
// cannot tell.
Ipv4Endpoint sourceFor(const Ipv4Endpoint& to, std::uint16_t localPort);

class PcapWriter {
public:
    PcapWriter() = default;
    ~PcapWriter();
    PcapWriter(const PcapWriter&) = delete;
    PcapWriter& operator=(const PcapWriter&) = delete;

    // Creates or empties the file (readable by its owner only: a capture holds login keys) and
    // writes the file header. Only a regular file is taken: a symbolic link, a FIFO, a device
    // or a directory at path is refused, never followed, written or blocked on. On failure
    // error names the path and says why.
    bool open(const std::string& path, std::string* error);
    bool isOpen() const { return fd_ >= 0; }
    // One datagram, stamped with the current time. False when the write failed; the capture is
    // then closed, so that a full disk costs one message, not one per datagram.
    bool write(const Ipv4Endpoint& from, const Ipv4Endpoint& to, const std::uint8_t* payload,
               std::size_t length);

private:
    bool writeAll(const std::vector<std::uint8_t>& bytes);
    void closeFile();

    int fd_ = -1;
    std::uint16_t nextId_ = 1;
};

} // namespace kestrune::tools
