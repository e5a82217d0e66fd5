// Non-blocking IPv4 datagram sockets on the POSIX sockets interface. The socket object only
// creates, binds and closes; its notifications come from the message loop (message_loop.cpp),
// which polls the table of live sockets kept here per thread.
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/live_sockets.h"
#include "platform/posix/read_ahead.h"
#include "platform/testing.h"

namespace kestrune::platform {

namespace posix {

namespace {
// Trivially destructible, so still readable while the thread's other per-thread objects are
// being destroyed.
thread_local bool tableDestroyed = false;
thread_local std::uint64_t nextSerial = 1;

struct Table {
    std::vector<LiveSocket> entries;
    ~Table() { tableDestroyed = true; }
};
thread_local Table threadTable;
} // namespace

std::vector<LiveSocket>* liveSockets() { return tableDestroyed ? nullptr : &threadTable.entries; }

LiveSocket* findLiveSocket(std::uint64_t serial) {
    std::vector<LiveSocket>* table = liveSockets();
    if (table == nullptr) return nullptr;
    for (LiveSocket& entry : *table) {
        if (entry.serial == serial) return &entry;
    }
    return nullptr;
}

} // namespace posix

namespace {

// errno is overwritten by unrelated calls (stream output among them), so the code of the last
// failed socket call is kept apart, as the Windows sockets interface keeps its own.
thread_local int lastFailure = 0;

int fail(int code) {
    lastFailure = code;
    return -1;
}

bool toSystemAddress(const SocketAddress& address, sockaddr_in* out) {
    if (address.family != kFamilyIpv4) return false;
    std::memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    std::memcpy(&out->sin_port, address.port, sizeof address.port);       // already network order
    std::memcpy(&out->sin_addr, address.address, sizeof address.address); // likewise
    return true;
}

SocketAddress fromSystemAddress(const sockaddr_in& in) {
    SocketAddress address;
    address.family = kFamilyIpv4;
    std::memcpy(address.port, &in.sin_port, sizeof address.port);
    std::memcpy(address.address, &in.sin_addr, sizeof address.address);
    return address;
}

bool makeNonBlocking(int descriptor) {
    const int flags = fcntl(descriptor, F_GETFL, 0);
    if (flags < 0 || fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) < 0) return false;
    const int descriptorFlags = fcntl(descriptor, F_GETFD, 0);
    return descriptorFlags >= 0 && fcntl(descriptor, F_SETFD, descriptorFlags | FD_CLOEXEC) >= 0;
}

void forget(AsyncSocket* socket) {
    std::vector<posix::LiveSocket>* table = posix::liveSockets();
    if (table == nullptr) return;
    for (auto it = table->begin(); it != table->end(); ++it) {
        if (it->socket == socket) {
            table->erase(it);
            return;
        }
    }
}

} // namespace

AsyncSocket::AsyncSocket() = default;

AsyncSocket::~AsyncSocket() {
    if (handle_ == kNoSocket) return;
    if (SocketStandIn* standIn = socketStandIn()) {
        standIn->close(this, handle_);
        return;
    }
    // Out of the table first: from here on the dispatcher cannot reach this object. Sockets are
    // destroyed on the thread that created them, like every other call on them; the table of
    // another thread is not searched.
    forget(this);
    if (posix::ReadAhead* ahead = posix::ReadAhead::ifAny()) ahead->forget(handle_);
    ::close(handle_);
}

bool AsyncSocket::create(std::uint16_t port, int type, unsigned eventMask,
                         const char* localAddress) {
    auto refuse = [this](int code) {
        lastError_ = code;
        lastFailure = code;
        return false;
    };
    if (const int injected = injectedFault(Fault::SocketCreate)) return refuse(injected);
    if (handle_ != kNoSocket) return refuse(EISCONN);
    if (type != kSocketTypeDatagram) return refuse(EPROTONOSUPPORT);
    if (SocketStandIn* standIn = socketStandIn()) {
        SocketAddress local;
        local.family = kFamilyIpv4;
        local.setPort(port);
        if (localAddress != nullptr && !parseIpv4(localAddress, local.address)) return refuse(EINVAL);
        int code = 0;
        const SocketHandle opened = standIn->open(this, local, eventMask, &code);
        if (opened < 0) return refuse(code);
        handle_ = opened;
        lastError_ = 0;
        return true;
    }
    std::vector<posix::LiveSocket>* table = posix::liveSockets();
    if (table == nullptr) return refuse(ESHUTDOWN); // the thread is ending: nothing would poll it

    SocketAddress local;
    local.family = kFamilyIpv4;
    local.setPort(port);
    if (localAddress != nullptr && !parseIpv4(localAddress, local.address)) return refuse(EINVAL);
    sockaddr_in bound;
    toSystemAddress(local, &bound);

    const int descriptor = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (descriptor < 0) return refuse(errno);
    if (!makeNonBlocking(descriptor) ||
        ::bind(descriptor, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) {
        const int code = errno;
        ::close(descriptor);
        return refuse(code);
    }

    handle_ = descriptor;
    lastError_ = 0;
    table->push_back(posix::LiveSocket{this, descriptor, eventMask, posix::nextSerial++,
                                       (eventMask & kEventWrite) != 0});
    return true;
}

int sendTo(SocketHandle handle, const std::uint8_t* data, std::size_t length,
           const SocketAddress& to) {
    if (handle < 0) return fail(EBADF);
    if (data == nullptr && length != 0) return fail(EFAULT);
    if (length > static_cast<std::size_t>(INT_MAX)) return fail(EMSGSIZE);
    if (to.family != kFamilyIpv4) return fail(EAFNOSUPPORT);
    if (SocketStandIn* standIn = socketStandIn()) {
        int code = 0;
        const int sent = standIn->send(handle, data, length, to, &code);
        return sent < 0 ? fail(code) : sent;
    }
    sockaddr_in target;
    if (!toSystemAddress(to, &target)) return fail(EAFNOSUPPORT);
    const ssize_t sent = ::sendto(handle, data, length, 0,
                                  reinterpret_cast<const sockaddr*>(&target), sizeof target);
    if (sent < 0) return fail(errno);
    return static_cast<int>(sent);
}

int receiveFrom(SocketHandle handle, std::uint8_t* buffer, std::size_t capacity,
                SocketAddress* from) {
    if (handle < 0) return fail(EBADF);
    if (buffer == nullptr && capacity != 0) return fail(EFAULT);
    // A datagram never exceeds 64 KiB, so a larger capacity changes nothing but the result type.
    if (capacity > 65536) capacity = 65536;
    if (SocketStandIn* standIn = socketStandIn()) {
        int code = 0;
        const int length = standIn->receive(handle, buffer, capacity, from, &code);
        return length < 0 ? fail(code) : length;
    }
    // What the message loop has already taken from this socket comes first, in arrival order.
    if (posix::ReadAhead* ahead = posix::ReadAhead::ifAny(); ahead && ahead->holdsFor(handle)) {
        int code = 0;
        const int length = ahead->take(buffer, capacity, from, &code);
        return length < 0 ? fail(code) : length;
    }

    sockaddr_in sender;
    std::memset(&sender, 0, sizeof sender);
    iovec part{buffer, capacity};
    msghdr message;
    std::memset(&message, 0, sizeof message);
    message.msg_name = &sender;
    message.msg_namelen = sizeof sender;
    message.msg_iov = &part;
    message.msg_iovlen = 1;

    // MSG_TRUNC makes the call report the datagram's real length, so a cut datagram is known as
    // such; it has been consumed either way, as on Windows.
    const ssize_t length = ::recvmsg(handle, &message, MSG_TRUNC);
    if (length < 0) return fail(errno);
    if ((message.msg_flags & MSG_TRUNC) != 0 || static_cast<std::size_t>(length) > capacity) {
        return fail(EMSGSIZE);
    }
    if (from != nullptr) {
        *from = message.msg_namelen >= sizeof sender && sender.sin_family == AF_INET
                    ? fromSystemAddress(sender)
                    : SocketAddress();
    }
    return static_cast<int>(length);
}

int lastSocketError() { return lastFailure; }

std::uint16_t localPort(SocketHandle handle) {
    if (handle < 0) return 0;
    if (SocketStandIn* standIn = socketStandIn()) return standIn->boundPort(handle);
    sockaddr_in bound;
    socklen_t size = sizeof bound;
    if (::getsockname(handle, reinterpret_cast<sockaddr*>(&bound), &size) != 0 ||
        bound.sin_family != AF_INET) {
        return 0;
    }
    return fromSystemAddress(bound).portNumber();
}

} // namespace kestrune::platform
