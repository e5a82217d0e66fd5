// The benchmarks' one file with system socket calls: what the library does through its platform
// layer, done here directly, as the yardstick.
#include "plain_udp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bench {

namespace {
// target_ and sender_ are 16-byte arrays that the calls below use as sockaddr_in; a different size
// would break the copies and casts.
static_assert(sizeof(sockaddr_in) == 16, "an IPv4 socket address is 16 bytes");

// Port and address are stored in network byte order. Port 0 asks the system to choose one when the
// address is bound.
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}
} // namespace

// On any failure port_ stays 0, so ok() is false; a descriptor that was opened is still closed by
// the destructor.
PlainUdpSocket::PlainUdpSocket() {
    descriptor_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (descriptor_ < 0) return;
    const int flags = ::fcntl(descriptor_, F_GETFL, 0);
    sockaddr_in local = loopback(0);
    socklen_t size = sizeof local;
    // getsockname has to follow bind: it overwrites local, whose port was 0, with the port the
    // system picked.
    if (flags < 0 || ::fcntl(descriptor_, F_SETFL, flags | O_NONBLOCK) != 0 ||
        ::bind(descriptor_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(descriptor_, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
        return;
    }
    port_ = ntohs(local.sin_port);
}

PlainUdpSocket::~PlainUdpSocket() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

void PlainUdpSocket::aimAt(std::uint16_t port) {
    const sockaddr_in address = loopback(port);
    std::memcpy(target_, &address, sizeof address);
}

// Needs a datagram received first; until then sender_ is all zeros and names no destination.
void PlainUdpSocket::aimAtLastSender() { std::memcpy(target_, sender_, sizeof target_); }

int PlainUdpSocket::send(const std::uint8_t* data, std::size_t length) {
    return static_cast<int>(::sendto(descriptor_, data, length, 0,
                                     reinterpret_cast<const sockaddr*>(target_), sizeof target_));
}

int PlainUdpSocket::receive(std::uint8_t* buffer, std::size_t capacity) {
    // Loopback delivers within the sender's call, so the first try almost always succeeds; the
    // wait is only a guard against a datagram held up by a busy machine.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        // Set again for each attempt, because recvfrom overwrites it with the length of the
        // address it stored.
        socklen_t size = sizeof sender_;
        const ssize_t length = ::recvfrom(descriptor_, buffer, capacity, 0,
                                          reinterpret_cast<sockaddr*>(sender_), &size);
        // An empty datagram is valid and returns 0, so only a negative result counts as nothing
        // received.
        if (length >= 0) return static_cast<int>(length);
        // These errors mean "nothing yet" or "interrupted" and lead to another attempt; any other
        // ends the wait at once.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
        pollfd probe{descriptor_, POLLIN, 0};
        ::poll(&probe, 1, 1);
    }
    return -1;
}

// Each datagram overwrites the buffer and sender_, so afterwards both hold the last one taken. Any
// error ends the loop, and normally it is the one that says the queue is empty.
int PlainUdpSocket::drain(std::uint8_t* buffer, std::size_t capacity) {
    int taken = 0;
    for (;;) {
        socklen_t size = sizeof sender_;
        const ssize_t length = ::recvfrom(descriptor_, buffer, capacity, 0,
                                          reinterpret_cast<sockaddr*>(sender_), &size);
        if (length < 0) return taken;
        ++taken;
    }
}

// Leaves the datagram in the queue. The POLLIN test matters because poll also returns a positive
// count when it has only an error to report.
bool PlainUdpSocket::waiting() {
    pollfd probe{descriptor_, POLLIN, 0};
    return ::poll(&probe, 1, 0) > 0 && (probe.revents & POLLIN) != 0;
}

} // namespace bench
