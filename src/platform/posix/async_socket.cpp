// Non-blocking IPv4 datagram sockets on the POSIX sockets interface. The socket object only
// creates, binds and closes; its notifications come from the message loop (message_loop.cpp),
// which polls the table of live sockets kept here per thread.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/backend.h"
#include "platform/platform.h"
#include "platform/posix/live_sockets.h"
#include "platform/posix/read_ahead.h"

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

namespace backend {

namespace {

// errno is overwritten by unrelated calls (stream output among them), so the code of the last
// failed socket call is kept apart, as the Windows sockets interface keeps its own.
thread_local int lastFailure = 0;

Outcome failed(int code) { return {code == EMSGSIZE ? SocketResult::TooLong : SocketResult::Failed, code, -1}; }

sockaddr_in toSystemAddress(const SocketAddress& address) {
    sockaddr_in out;
    std::memset(&out, 0, sizeof out);
    out.sin_family = AF_INET;
    std::memcpy(&out.sin_port, address.port, sizeof address.port);       // already network order
    std::memcpy(&out.sin_addr, address.address, sizeof address.address); // likewise
    return out;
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

int nativeCode(SocketResult result) {
    switch (result) {
    case SocketResult::Done: return 0;
    case SocketResult::BadHandle: return EBADF;
    case SocketResult::BadBuffer: return EFAULT;
    case SocketResult::TooLong: return EMSGSIZE;
    case SocketResult::WrongFamily: return EAFNOSUPPORT;
    case SocketResult::AlreadyOpen: return EISCONN;
    case SocketResult::WrongType: return EPROTONOSUPPORT;
    case SocketResult::BadAddress: return EINVAL;
    case SocketResult::Unavailable: return ESHUTDOWN;
    case SocketResult::Failed: break;
    }
    return EIO;
}

void recordSocketError(int code) { lastFailure = code; }

Outcome openSocket(AsyncSocket* owner, const SocketAddress& local, unsigned eventMask) {
    std::vector<posix::LiveSocket>* table = posix::liveSockets();
    // The thread is ending: nothing would poll the socket.
    if (table == nullptr) return {SocketResult::Unavailable, ESHUTDOWN, -1};
    const sockaddr_in bound = toSystemAddress(local);
    const int descriptor = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (descriptor < 0) return failed(errno);
    if (!makeNonBlocking(descriptor) ||
        ::bind(descriptor, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) {
        const int code = errno;
        ::close(descriptor);
        return failed(code);
    }
    table->push_back(posix::LiveSocket{owner, descriptor, eventMask, posix::nextSerial++,
                                       (eventMask & kEventWrite) != 0});
    return done(descriptor);
}

void closeSocket(AsyncSocket* owner, SocketHandle handle) {
    // Out of the table first: from here on the dispatcher cannot reach this object. Sockets are
    // destroyed on the thread that created them, like every other call on them; the table of
    // another thread is not searched.
    forget(owner);
    if (posix::ReadAhead* ahead = posix::ReadAhead::ifAny()) ahead->forget(handle);
    ::close(handle);
}

Outcome sendDatagram(SocketHandle handle, const std::uint8_t* data, std::size_t length,
                     const SocketAddress& to) {
    const sockaddr_in target = toSystemAddress(to);
    const ssize_t sent = ::sendto(handle, data, length, 0,
                                  reinterpret_cast<const sockaddr*>(&target), sizeof target);
    if (sent < 0) return failed(errno);
    return done(static_cast<int>(sent));
}

Outcome receiveDatagram(SocketHandle handle, std::uint8_t* buffer, std::size_t capacity,
                        SocketAddress* from) {
    // What the message loop has already taken from this socket comes first, in arrival order.
    if (posix::ReadAhead* ahead = posix::ReadAhead::ifAny(); ahead && ahead->holdsFor(handle)) {
        int code = 0;
        const int length = ahead->take(buffer, capacity, from, &code);
        return length < 0 ? failed(code) : done(length);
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
    if (length < 0) return failed(errno);
    if ((message.msg_flags & MSG_TRUNC) != 0 || static_cast<std::size_t>(length) > capacity)
        return failed(EMSGSIZE);
    *from = message.msg_namelen >= sizeof sender && sender.sin_family == AF_INET
                ? fromSystemAddress(sender)
                : SocketAddress();
    return done(static_cast<int>(length));
}

std::uint16_t boundPort(SocketHandle handle) {
    sockaddr_in bound;
    socklen_t size = sizeof bound;
    if (::getsockname(handle, reinterpret_cast<sockaddr*>(&bound), &size) != 0 ||
        bound.sin_family != AF_INET) {
        return 0;
    }
    return fromSystemAddress(bound).portNumber();
}

} // namespace backend

int lastSocketError() { return backend::lastFailure; }

} // namespace kestrune::platform
