#include "server/posix/batch_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "server/bind_address.h"

namespace kestrune::server {

namespace {

sockaddr_in toSockaddr(const Endpoint& endpoint) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    std::memcpy(&address.sin_addr, endpoint.address, 4);
    return address;
}

Endpoint fromSockaddr(const sockaddr_in& address) {
    Endpoint endpoint;
    std::memcpy(endpoint.address, &address.sin_addr, 4);
    endpoint.port = ntohs(address.sin_port);
    return endpoint;
}

bool sameIpv4(const sockaddr* address, const std::uint8_t bytes[4]) {
    return address && address->sa_family == AF_INET &&
           std::memcmp(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr, bytes, 4) == 0;
}

// A deep receive buffer absorbs the bursts of many clients between two turns of the loop.
constexpr int kReceiveBuffer = 8 << 20;
constexpr int kSendBuffer = 4 << 20;

} // namespace

// A subnet's broadcast is an ordinary unicast-looking address otherwise. An address that is an
// interface's own is never one: glibc reports an address added without a broadcast address
// (`ip addr add 10.0.0.2/24`) with its own address as the broadcast.
bool isInterfaceBroadcast(const ifaddrs* list, const std::uint8_t address[4]) {
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next)
        if (sameIpv4(entry->ifa_addr, address)) return false;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next)
        if ((entry->ifa_flags & IFF_BROADCAST) && sameIpv4(entry->ifa_broadaddr, address)) return true;
    return false;
}

namespace {

bool interfaceBroadcast(const std::uint8_t address[4]) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    const bool found = isInterfaceBroadcast(list, address);
    ::freeifaddrs(list);
    return found;
}

} // namespace

BatchSocket::~BatchSocket() {
    if (fd_ >= 0) ::close(fd_);
}

bool BatchSocket::open(const std::string& address, std::uint16_t port, bool reusePort) {
    std::uint8_t bytes[4];
    refusal_ = bindAddressRefusal(address.c_str(), bytes);
    if (!refusal_ && interfaceBroadcast(bytes))
        refusal_ = "the bind address is the broadcast address of an interface";
    if (refusal_) {
        error_ = EADDRNOTAVAIL;
        return false;
    }
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        error_ = errno;
        return false;
    }
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
    const int on = 1;
    if (reusePort && ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
        error_ = errno;
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    std::memcpy(&local.sin_addr, bytes, 4);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        error_ = errno;
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    return true;
}

std::uint16_t BatchSocket::localPort() const {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
    return ntohs(local.sin_port);
}

#if defined(__linux__)

std::size_t BatchSocket::receive() {
    mmsghdr messages[kBatch];
    iovec vectors[kBatch];
    sockaddr_in from[kBatch];
    std::memset(messages, 0, sizeof messages);
    for (std::size_t i = 0; i < kBatch; ++i) {
        vectors[i] = {in_[i], kSlot};
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = &from[i];
        messages[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    int n;
    do {
        n = ::recvmmsg(fd_, messages, kBatch, MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return 0;
    for (int i = 0; i < n; ++i) {
        inLength_[i] = messages[i].msg_len;
        inTruncated_[i] = (messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
        inFrom_[i] = fromSockaddr(from[i]);
    }
    return static_cast<std::size_t>(n);
}

void BatchSocket::flush() {
    std::size_t done = 0;
    while (done < queued_) {
        mmsghdr messages[kBatch];
        iovec vectors[kBatch];
        sockaddr_in to[kBatch];
        std::memset(messages, 0, sizeof messages);
        const std::size_t count = queued_ - done;
        for (std::size_t i = 0; i < count; ++i) {
            to[i] = toSockaddr(outTo_[done + i]);
            vectors[i] = {out_[done + i], outLength_[done + i]};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_name = &to[i];
            messages[i].msg_hdr.msg_namelen = sizeof to[i];
        }
        const int sent = ::sendmmsg(fd_, messages, static_cast<unsigned>(count), MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) {
            // The first datagram was refused: it is lost, the rest are tried again.
            ++sendFailures_;
            ++done;
            continue;
        }
        done += static_cast<std::size_t>(sent);
    }
    queued_ = 0;
}

#else

std::size_t BatchSocket::receive() {
    std::size_t n = 0;
    while (n < kBatch) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t got = ::recvfrom(fd_, in_[n], kSlot, MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from), &length);
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        inLength_[n] = static_cast<std::size_t>(got);
        inTruncated_[n] = static_cast<std::size_t>(got) > kMaxDatagram;
        inFrom_[n] = fromSockaddr(from);
        ++n;
    }
    return n;
}

void BatchSocket::flush() {
    for (std::size_t i = 0; i < queued_; ++i) {
        const sockaddr_in to = toSockaddr(outTo_[i]);
        if (::sendto(fd_, out_[i], outLength_[i], MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to) < 0)
            ++sendFailures_;
    }
    queued_ = 0;
}

#endif

void BatchSocket::send(const Endpoint& to, const std::uint8_t* bytes, std::size_t n) {
    if (n > kMaxDatagram) n = kMaxDatagram;
    if (queued_ == kBatch) flush();
    std::memcpy(out_[queued_], bytes, n);
    outLength_[queued_] = n;
    outTo_[queued_] = to;
    ++queued_;
}

} // namespace kestrune::server
