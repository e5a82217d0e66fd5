// The POSIX message loop: one poll over the calling thread's sockets, then the notifications.
//
// A handler may create or destroy sockets (its own included) while notifications are being
// delivered, so each delivery first looks its socket up again by serial. A read notification is
// repeated while datagrams are waiting, as the Windows sockets interface re-announces a read
// after every receive; the repetition is capped per call so that a handler which never reads
// cannot keep the host inside one call.
#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <vector>

#include "kestrune/message_loop.h"
#include "platform/platform.h"
#include "platform/posix/live_sockets.h"

namespace kestrune::platform::posix {
namespace {

constexpr int kReadsPerSocketPerCall = 64;

bool datagramWaiting(int descriptor) {
    pollfd probe{descriptor, POLLIN, 0};
    // POLLERR too: the pending error is what the handler's next receive reports and clears.
    return ::poll(&probe, 1, 0) > 0 && (probe.revents & (POLLIN | POLLERR)) != 0;
}

// Calls the notification of the socket with this serial, if it is still alive on this thread.
bool deliver(std::uint64_t serial, unsigned event) {
    const LiveSocket* entry = findLiveSocket(serial);
    if (entry == nullptr) return false;
    AsyncSocket* socket = entry->socket; // the entry itself may move during the call
    socket->notify(event, 0);
    return true;
}

int deliverWriteAnnouncements(const std::vector<std::uint64_t>& serials) {
    int delivered = 0;
    for (const std::uint64_t serial : serials) {
        LiveSocket* entry = findLiveSocket(serial);
        if (entry == nullptr || !entry->writeAnnouncePending) continue;
        entry->writeAnnouncePending = false;
        if (deliver(serial, kEventWrite)) ++delivered;
    }
    return delivered;
}

int deliverReads(std::uint64_t serial) {
    int delivered = 0;
    for (int round = 0; round < kReadsPerSocketPerCall; ++round) {
        if (!deliver(serial, kEventRead)) break;
        ++delivered;
        const LiveSocket* entry = findLiveSocket(serial);
        if (entry == nullptr || !datagramWaiting(entry->descriptor)) break;
    }
    return delivered;
}

int dispatch(int timeoutMs) {
    std::vector<pollfd> watched;
    std::vector<std::uint64_t> watchedSerials;
    std::vector<std::uint64_t> writeSerials;
    const std::vector<LiveSocket>* table = liveSockets();
    if (table == nullptr) return 0;
    for (const LiveSocket& entry : *table) {
        if ((entry.eventMask & kEventRead) != 0) {
            watched.push_back(pollfd{entry.descriptor, POLLIN, 0});
            watchedSerials.push_back(entry.serial);
        }
        if (entry.writeAnnouncePending) writeSerials.push_back(entry.serial);
    }
    // Something already waiting is not waited for; nothing to wait on is not waited on forever.
    if (!writeSerials.empty()) timeoutMs = 0;
    if (watched.empty() && timeoutMs < 0) return 0;

    const int ready = ::poll(watched.data(), static_cast<nfds_t>(watched.size()), timeoutMs);
    if (ready < 0) return errno == EINTR ? 0 : -1;

    int delivered = deliverWriteAnnouncements(writeSerials);
    for (std::size_t i = 0; i < watched.size(); ++i) {
        if ((watched[i].revents & (POLLIN | POLLERR)) != 0) delivered += deliverReads(watchedSerials[i]);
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
