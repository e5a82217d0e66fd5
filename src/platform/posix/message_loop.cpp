// The POSIX message loop: the calling thread's sockets are watched, then their notifications
// delivered.
//
// A handler may create or destroy sockets (its own included) while notifications are being
// delivered, so each delivery first looks its socket up again by serial. A read notification is
// repeated while datagrams are waiting, as the Windows sockets interface re-announces a read
// after every receive; the repetition is capped per call so that a handler which never reads
// cannot keep the host inside one call.
//
// Datagrams are read ahead of the handlers (read_ahead.h): one call both tells whether anything
// waits and fetches it, so a datagram costs one system call here instead of a poll before and a
// poll after the handler's own receive. A thread with a single socket, the library's usual case,
// is not polled at all while datagrams keep coming.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <poll.h>
#include <vector>

#include "kestrune/message_loop.h"
#include "platform/platform.h"
#include "platform/posix/live_sockets.h"
#include "platform/posix/read_ahead.h"

namespace kestrune::platform::posix {
namespace {

constexpr int kReadsPerSocketPerCall = 64;

// A list with room for the usual few entries inline; more than that spill to the heap, so that a
// dispatch allocates nothing in the common case. Re-entrant, unlike a reused per-thread buffer:
// a handler may dispatch again.
template <typename T, std::size_t N> class SmallList {
public:
    void push(const T& value) {
        if (spill_.empty() && size_ < N) {
            inline_[size_++] = value;
            return;
        }
        if (spill_.empty()) spill_.assign(inline_, inline_ + size_);
        spill_.push_back(value);
        ++size_;
    }
    T* data() { return spill_.empty() ? inline_ : spill_.data(); }
    T& operator[](std::size_t i) { return data()[i]; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    T inline_[N]; // only the first size_ are ever read
    std::size_t size_ = 0;
    std::vector<T> spill_;
};

constexpr std::size_t kInlineSockets = 8;

bool datagramWaiting(int descriptor) {
    pollfd probe{descriptor, POLLIN, 0};
    // POLLERR too: the pending error is what the handler's next receive reports and clears.
    return ::poll(&probe, 1, 0) > 0 && (probe.revents & (POLLIN | POLLERR)) != 0;
}

bool canReadAhead(const ReadAhead* ahead, int descriptor) {
    return ahead != nullptr && !ahead->busyWithOther(descriptor);
}

// Whether another datagram (or a pending error) waits for the socket after a delivery, fetched
// ahead where the read-ahead is free; without it, asked of the system.
bool moreWaiting(ReadAhead* ahead, int descriptor, int roundsLeft) {
    if (ahead != nullptr && ahead->holdsFor(descriptor)) return true; // the handler left some
    if (canReadAhead(ahead, descriptor)) {
        if (ahead->sawQueueEmpty(descriptor)) return false;
        return ahead->fetch(descriptor, roundsLeft);
    }
    return datagramWaiting(descriptor);
}

// Calls the notification of the socket with this serial, if it is still alive on this thread.
bool deliver(std::uint64_t serial, unsigned event) {
    const LiveSocket* entry = findLiveSocket(serial);
    if (entry == nullptr) return false;
    AsyncSocket* socket = entry->socket; // the entry itself may move during the call
    socket->notify(event, 0);
    return true;
}

// The same for an entry just looked up, with nothing run since that could change the table.
void deliverTo(const LiveSocket& entry, unsigned event) {
    AsyncSocket* socket = entry.socket; // the entry itself may move during the call
    socket->notify(event, 0);
}

template <typename List> int deliverWriteAnnouncements(List& serials) {
    int delivered = 0;
    for (std::size_t i = 0; i < serials.size(); ++i) {
        LiveSocket* entry = findLiveSocket(serials[i]);
        if (entry == nullptr || !entry->writeAnnouncePending) continue;
        entry->writeAnnouncePending = false;
        if (deliver(serials[i], kEventWrite)) ++delivered;
    }
    return delivered;
}

// The reads of a socket found ready. Nothing is fetched ahead for a round that the cap will not
// let come, so that no datagram is left held (out of sight of a host's own poll) on return.
int deliverReads(std::uint64_t serial, ReadAhead* ahead) {
    int delivered = 0;
    int lastDescriptor = -1;
    for (int round = 0; round < kReadsPerSocketPerCall; ++round) {
        // The usual end, known without the lookup: the last read found the queue empty. (Had the
        // socket gone and its descriptor been reused meanwhile, the next call sees the new one.)
        if (round > 0 && ahead != nullptr && ahead->sawQueueEmpty(lastDescriptor)) break;
        const LiveSocket* entry = findLiveSocket(serial);
        if (entry == nullptr) break;
        const int descriptor = entry->descriptor;
        lastDescriptor = descriptor;
        const int roundsLeft = kReadsPerSocketPerCall - round;
        if (round == 0) {
            // Found ready: announced in any case, and fetched ahead where that is possible.
            if (canReadAhead(ahead, descriptor) && !ahead->holdsFor(descriptor))
                ahead->fetch(descriptor, roundsLeft);
        } else if (!moreWaiting(ahead, descriptor, roundsLeft)) {
            break;
        }
        // Fetching reads the socket only, so the entry found above still stands.
        deliverTo(*entry, kEventRead);
        ++delivered;
    }
    return delivered;
}

int dispatch(int timeoutMs) {
    const std::vector<LiveSocket>* table = liveSockets();
    if (table == nullptr) return 0;
    ReadAhead* ahead = ReadAhead::forThisThread();

    SmallList<pollfd, kInlineSockets> watched;
    SmallList<std::uint64_t, kInlineSockets> watchedSerials;
    SmallList<std::uint64_t, kInlineSockets> writeSerials;
    bool held = false;
    for (const LiveSocket& entry : *table) {
        if ((entry.eventMask & kEventRead) != 0) {
            watched.push(pollfd{entry.descriptor, POLLIN, 0});
            watchedSerials.push(entry.serial);
            if (ahead != nullptr && ahead->holdsFor(entry.descriptor)) held = true;
        }
        if (entry.writeAnnouncePending) writeSerials.push(entry.serial);
    }
    // Something already waiting is not waited for; nothing to wait on is not waited on forever.
    if (!writeSerials.empty() || held) timeoutMs = 0;
    if (watched.empty() && timeoutMs < 0) return 0;

    // A single socket is read before any poll: the read answers whether something is waiting.
    const bool readFirst = watched.size() == 1 && canReadAhead(ahead, watched[0].fd);
    bool ready = false;
    if (readFirst) ready = ahead->holdsFor(watched[0].fd) || ahead->fetch(watched[0].fd, 2);
    if (!ready && (!readFirst || timeoutMs != 0)) {
        const int polled = ::poll(watched.data(), static_cast<nfds_t>(watched.size()), timeoutMs);
        if (polled < 0) return errno == EINTR ? 0 : -1;
    } else {
        watched[0].revents = ready ? POLLIN : 0;
    }

    int delivered = deliverWriteAnnouncements(writeSerials);
    for (std::size_t i = 0; i < watched.size(); ++i) {
        const bool found = (watched[i].revents & (POLLIN | POLLERR)) != 0 ||
                           (ahead != nullptr && ahead->holdsFor(watched[i].fd));
        if (found) delivered += deliverReads(watchedSerials[i], ahead);
    }
    return delivered;
}

} // namespace
} // namespace kestrune::platform::posix

extern "C" int kestrune_dispatch(int timeout_ms) { return kestrune::platform::posix::dispatch(timeout_ms); }

extern "C" int kestrune_watch_descriptors(int* fds, int capacity) {
    const auto* table = kestrune::platform::posix::liveSockets();
    int count = 0;
    if (table == nullptr) return 0;
    for (const auto& entry : *table) {
        if ((entry.eventMask & kestrune::platform::kEventRead) == 0) continue; // dispatch skips it too
        if (fds != nullptr && count < capacity) fds[count] = entry.descriptor;
        ++count;
    }
    return count;
}
