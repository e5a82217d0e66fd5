/*
 * Takes up to two waiting datagrams from a socket in one system call and hands them out later,
 * oldest first, from per-thread storage. The message loop fills the slots with fetch, and the
 * handler's receive empties them with take once holdsFor has said yes. Closing a socket goes
 * through forget, so a descriptor number used again starts with nothing held.
 */
#include "platform/posix/read_ahead.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace kestrune::platform::posix {

namespace {

// Trivially destructible, so still readable while the thread's per-thread objects are being
// destroyed (a socket may be closed after that, and asks for the read-ahead then).
thread_local ReadAhead* threadReadAhead = nullptr;
thread_local bool threadGone = false;

// Clearing the pointer after the delete makes ifAny return null, so a socket closed later in the
// thread's teardown skips the read-ahead.
struct Owner {
    ReadAhead* made = nullptr;
    ~Owner() {
        delete made;
        threadReadAhead = nullptr;
        threadGone = true;
    }
};
thread_local Owner owner;

SocketAddress fromSystemAddress(const sockaddr_in& in, socklen_t size) {
    SocketAddress address;
    if (size < sizeof in || in.sin_family != AF_INET) return address;
    address.family = kFamilyIpv4;
    std::memcpy(address.port, &in.sin_port, sizeof address.port);
    std::memcpy(address.address, &in.sin_addr, sizeof address.address);
    return address;
}

} // namespace

ReadAhead* ReadAhead::forThisThread() {
    // Without the threadGone test, a call during teardown would make a second object that nothing
    // deletes.
    if (threadReadAhead == nullptr && !threadGone) {
        owner.made = new ReadAhead;
        threadReadAhead = owner.made;
    }
    return threadReadAhead;
}

ReadAhead* ReadAhead::ifAny() { return threadReadAhead; }

bool ReadAhead::fetch(int descriptor, int most) {
    // Even for the same descriptor, a new read would overwrite datagrams not yet handed over.
    if (count_ > 0) return false;
    // The loop passes its remaining rounds: 64 becomes 2 here, while the last round passes 1, so
    // nothing extra is held when the cap ends the loop.
    if (most > kMostHeld) most = kMostHeld;
    if (most < 1) most = 1;
    descriptor_ = descriptor;
    first_ = 0;
    queueEmpty_ = false;

    sockaddr_in senders[kMostHeld];
    iovec parts[kMostHeld];
    mmsghdr messages[kMostHeld];
    std::memset(senders, 0, sizeof senders);
    std::memset(messages, 0, sizeof messages);
    for (int i = 0; i < most; ++i) {
        parts[i] = iovec{held_[i].bytes, sizeof held_[i].bytes};
        messages[i].msg_hdr.msg_name = &senders[i];
        messages[i].msg_hdr.msg_namelen = sizeof senders[i];
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    // MSG_TRUNC reports a datagram's real length, as receiveFrom's own call does.
    const int taken = ::recvmmsg(descriptor, messages, static_cast<unsigned>(most), MSG_TRUNC, nullptr);
    if (taken < 0) {
        const int code = errno;
        if (code == EAGAIN || code == EWOULDBLOCK || code == EINTR) return false;
        // The socket's pending error: what the handler's receive would have reported and cleared.
        held_[0].result = -1;
        held_[0].error = code;
        count_ = 1;
        return true;
    }
    for (int i = 0; i < taken; ++i) {
        Held& held = held_[i];
        const msghdr& header = messages[i].msg_hdr;
        if ((header.msg_flags & MSG_TRUNC) != 0 || messages[i].msg_len > sizeof held.bytes) {
            // A cut datagram keeps its slot, so its failure is reported in arrival order.
            held.result = -1;
            held.error = EMSGSIZE;
        } else {
            held.result = static_cast<int>(messages[i].msg_len);
            held.error = 0;
            held.from = fromSystemAddress(senders[i], header.msg_namelen);
        }
    }
    count_ = taken;
    // One taken of two asked ends the loop without another call; two of two leaves the question
    // open.
    queueEmpty_ = taken < most;
    return taken > 0;
}

// Requires a held entry: count_ is decremented unchecked.
int ReadAhead::take(std::uint8_t* buffer, std::size_t capacity, SocketAddress* from, int* error) {
    const Held& held = held_[first_];
    first_ = (first_ + 1) % kMostHeld;
    if (--count_ == 0) first_ = 0;
    if (held.result < 0) {
        *error = held.error;
        return -1;
    }
    const auto length = static_cast<std::size_t>(held.result);
    if (length > capacity) {
        *error = EMSGSIZE; // consumed, as a cut datagram is
        return -1;
    }
    // An empty datagram is a valid result of 0, distinct from the failure value -1.
    if (length > 0) std::memcpy(buffer, held.bytes, length);
    if (from != nullptr) *from = held.from;
    return held.result;
}

void ReadAhead::forget(int descriptor) {
    if (descriptor_ != descriptor) return;
    count_ = 0;
    first_ = 0;
    queueEmpty_ = false;
    descriptor_ = -1;
}

} // namespace kestrune::platform::posix
