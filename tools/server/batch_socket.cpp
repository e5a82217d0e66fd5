/*
 * Moves datagrams over one non-blocking UDP socket in batches of up to kBatch. receive() fills the
 * in_ slots and their parallel arrays of length, truncation and sender, and the next call
 * overwrites them. send() only copies into an out_ slot; flush() does the sending, so the caller
 * must call it when done, or the last datagrams stay queued. On Linux one system call can carry a
 * whole batch; elsewhere the same interface makes one call per datagram.
 */
#include "server/batch_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrune::server {

namespace {

// The four address bytes are in network order on both sides and are copied as they are; only the
// port is converted, here and back in fromSockaddr.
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

// A deep receive buffer absorbs the bursts of many clients between two turns of the loop.
constexpr int kReceiveBuffer = 8 << 20;
// Asked for, not required: open() goes on if the kernel grants less.
constexpr int kSendBuffer = 4 << 20;

} // namespace

BatchSocket::~BatchSocket() {
    if (fd_ >= 0) ::close(fd_);
}

bool BatchSocket::open(const std::string& address, std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        error_ = errno;
        return false;
    }
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        error_ = errno;
        ::close(fd_);
        // Keeps the destructor from closing the descriptor a second time.
        fd_ = -1;
        return false;
    }
    return true;
}

// Gives the port the kernel chose when open() was called with port 0; a result of 0 means that it
// could not be read.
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
    // An empty socket and an error look the same to the caller: no datagrams.
    if (n <= 0) return 0;
    for (int i = 0; i < n; ++i) {
        inLength_[i] = messages[i].msg_len;
        // The kernel sets this flag when a datagram did not fit its slot; inLength_ then holds
        // only the part that was kept.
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
        // At most kBatch, because send() flushes a full queue before it adds to it.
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
        // sendmmsg may stop early: with 5 queued and 2 sent, the next pass starts at the third; if
        // that one is refused, it is counted and the pass after starts at the fourth.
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
    // Makes room first, so that queued_ is a valid slot index below.
    if (queued_ == kBatch) flush();
    // A copy, so the caller may reuse its buffer as soon as send() returns.
    std::memcpy(out_[queued_], bytes, n);
    outLength_[queued_] = n;
    outTo_[queued_] = to;
    ++queued_;
}

} // namespace kestrune::server
