#include "common/pcap_writer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/text_parse.h"

namespace kestrune::tools {

namespace {

// Lowest byte first on any host: 0xa1b2c3d4 goes out as d4 c3 b2 a1.
void putLe32(std::vector<std::uint8_t>* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
void putLe16(std::vector<std::uint8_t>* out, std::uint16_t value) {
    out->push_back(static_cast<std::uint8_t>(value));
    out->push_back(static_cast<std::uint8_t>(value >> 8));
}
void putBe16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
}

constexpr std::size_t kIpv4HeaderSize = 20;
constexpr std::size_t kUdpHeaderSize = 8;
constexpr std::uint8_t kProtocolUdp = 17;

} // namespace

std::vector<std::uint8_t> pcapFileHeader() {
    std::vector<std::uint8_t> header;
    putLe32(&header, 0xa1b2c3d4u); // microsecond timestamps
    putLe16(&header, 2);
    putLe16(&header, 4);
    putLe32(&header, 0); // time zone: UTC
    putLe32(&header, 0); // timestamp accuracy
    putLe32(&header, 65535);
    putLe32(&header, kPcapLinkTypeRaw);
    return header;
}

std::uint16_t internetChecksum(const std::uint8_t* bytes, std::size_t length, std::uint32_t sum) {
    for (std::size_t i = 0; i + 1 < length; i += 2) sum += std::uint32_t{bytes[i]} << 8 | bytes[i + 1];
    // An odd last byte counts as the high half of a word whose low half is zero.
    if (length % 2 != 0) sum += std::uint32_t{bytes[length - 1]} << 8;
    while (sum >> 16) sum = (sum & 0xffffu) + (sum >> 16);
    // The carries are folded in a loop because one fold can produce another: 0x2fffe becomes
    // 0x10000, then 1, and the result is 0xfffe.
    return static_cast<std::uint16_t>(~sum);
}

std::vector<std::uint8_t> pcapRecord(const timeval& when, const Ipv4Endpoint& from,
                                     const Ipv4Endpoint& to, std::uint16_t id,
                                     const std::uint8_t* payload, std::size_t length) {
    // The cut keeps total within the 16-bit length field. A payload of 100 bytes gives udpLength
    // 108, total 128 and a record of 144 bytes.
    if (length > kMaxUdpPayload) length = kMaxUdpPayload;
    const std::size_t udpLength = kUdpHeaderSize + length;
    const std::size_t total = kIpv4HeaderSize + udpLength;

    std::vector<std::uint8_t> record;
    record.reserve(16 + total);
    putLe32(&record, static_cast<std::uint32_t>(when.tv_sec));
    putLe32(&record, static_cast<std::uint32_t>(when.tv_usec));
    // Captured and original length are equal, so a reader sees no packet as truncated, even where
    // the payload was cut above.
    putLe32(&record, static_cast<std::uint32_t>(total));
    putLe32(&record, static_cast<std::uint32_t>(total));

    const std::size_t ip = record.size();
    // The zero fill matters: both checksum fields must be zero while they are summed, and the
    // fields not set below stay zero. The pointer is taken only after this resize, which may move
    // the buffer.
    record.resize(ip + total, 0);
    std::uint8_t* p = record.data() + ip;
    p[0] = 0x45; // version 4, five 32-bit words of header
    putBe16(p + 2, static_cast<std::uint16_t>(total));
    putBe16(p + 4, id);
    p[8] = 64; // time to live
    p[9] = kProtocolUdp;
    std::memcpy(p + 12, from.address, 4);
    std::memcpy(p + 16, to.address, 4);
    // Comes after the other header fields because it covers them all.
    putBe16(p + 10, internetChecksum(p, kIpv4HeaderSize));

    std::uint8_t* udp = p + kIpv4HeaderSize;
    putBe16(udp + 0, from.port);
    putBe16(udp + 2, to.port);
    putBe16(udp + 4, static_cast<std::uint16_t>(udpLength));
    if (length > 0) std::memcpy(udp + kUdpHeaderSize, payload, length);
    // The pseudo-header: both addresses, the protocol and the UDP length.
    std::uint32_t pseudo = 0;
    for (int i = 0; i < 4; i += 2) {
        pseudo += std::uint32_t{from.address[i]} << 8 | from.address[i + 1];
        pseudo += std::uint32_t{to.address[i]} << 8 | to.address[i + 1];
    }
    pseudo += kProtocolUdp + static_cast<std::uint32_t>(udpLength);
    std::uint16_t checksum = internetChecksum(udp, udpLength, pseudo);
    // In ones' complement 0xffff is also zero, so the datagram still verifies.
    if (checksum == 0) checksum = 0xffff; // 0 would mean "no checksum"
    putBe16(udp + 6, checksum);
    return record;
}

Ipv4Endpoint sourceFor(const Ipv4Endpoint& to, std::uint16_t localPort) {
    Ipv4Endpoint source;
    source.port = localPort;
    const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    // On failure the port is still filled in and the address stays 0.0.0.0.
    if (probe < 0) return source;
    sockaddr_in target;
    std::memset(&target, 0, sizeof target);
    target.sin_family = AF_INET;
    // Nothing is sent to this port; 9 only takes the place of 0.
    target.sin_port = htons(to.port == 0 ? 9 : to.port);
    std::memcpy(&target.sin_addr, to.address, 4);
    sockaddr_in chosen;
    socklen_t size = sizeof chosen;
    if (::connect(probe, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0 &&
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&chosen), &size) == 0 &&
        chosen.sin_family == AF_INET) {
        std::memcpy(source.address, &chosen.sin_addr, 4);
    }
    ::close(probe);
    return source;
}

PcapWriter::~PcapWriter() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// What a path names when it is not a regular file, for the error; nullptr for a regular file.
const char* kindOf(mode_t mode) {
    if (S_ISREG(mode)) return nullptr;
    if (S_ISLNK(mode)) return "a symbolic link, not followed";
    if (S_ISDIR(mode)) return "a directory, not a regular file";
    if (S_ISFIFO(mode)) return "a FIFO, not a regular file";
    if (S_ISCHR(mode)) return "a character device, not a regular file";
    if (S_ISBLK(mode)) return "a block device, not a regular file";
    if (S_ISSOCK(mode)) return "a socket, not a regular file";
    return "not a regular file";
}

} // namespace

bool PcapWriter::open(const std::string& path, std::string* error) {
    if (fd_ >= 0) ::close(fd_);
    const std::string shown = printable(path, 200);
    // A capture holds login keys, so it goes only into a regular file of its own: a symbolic
    // link is refused rather than followed (O_NOFOLLOW), and a FIFO without a reader fails at
    // once instead of holding the tool at its start (O_NONBLOCK); what was opened is checked
    // before a byte is written or its mode is changed.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        const int reason = errno;
        *error = "cannot create the capture file " + shown + ": " + std::strerror(reason);
        // The system's words for a link (too many levels of links) or a FIFO (no such device)
        // do not say what the path is.
        struct stat status;
        if (::lstat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode))
            *error += std::string(" (") + kindOf(status.st_mode) + ")";
        return false;
    }
    struct stat status;
    const bool known = ::fstat(fd_, &status) == 0;
    const int reason = errno;
    const char* kind = known ? kindOf(status.st_mode) : nullptr;
    if (!known || kind) {
        *error = "cannot use the capture file " + shown + ": " +
                 (kind ? std::string("it is ") + kind : std::string(std::strerror(reason)));
        closeFile();
        return false;
    }
    // Writes block again, as a regular file's always may; an existing file keeps its mode
    // through O_TRUNC: made private all the same.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0 || ::fchmod(fd_, 0600) != 0 ||
        !writeAll(pcapFileHeader())) {
        *error = "cannot write the capture file " + shown + ": " + std::strerror(errno);
        closeFile();
        return false;
    }
    return true;
}

void PcapWriter::closeFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool PcapWriter::write(const Ipv4Endpoint& from, const Ipv4Endpoint& to,
                       const std::uint8_t* payload, std::size_t length) {
    if (fd_ < 0) return false;
    timeval now;
    ::gettimeofday(&now, nullptr);
    if (writeAll(pcapRecord(now, from, to, nextId_++, payload, length))) return true;
    closeFile();
    return false;
}

bool PcapWriter::writeAll(const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A short write goes round again from done; a result of 0 counts as failure, so the loop
        // cannot spin without progress.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace kestrune::tools
