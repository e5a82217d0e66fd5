/*
 * Stands in for the system's clock, datagram socket and random source while a run lasts, so that
 * the library's behaviour depends on the seed alone. What the library sends goes straight to a
 * callback, and what the simulator delivers waits in a queue until a read notification makes the
 * library fetch it. Socket calls arrive from inside the library, so they switch heap accounting to
 * the harness, while the notification switches it to the library.
 */
#include "sim/simulated_platform.h"

#include <cerrno>
#include <cstring>

#include "support/heap/heap_counter.h"

namespace sim {

namespace platform = kestrune::platform;

namespace {
platform::SocketAddress ipv4(std::uint8_t last, std::uint16_t port) {
    platform::SocketAddress a;
    a.family = platform::kFamilyIpv4;
    const std::uint8_t address[4] = {10, 0, 0, last};
    std::memcpy(a.address, address, sizeof address);
    a.setPort(port);
    return a;
}
} // namespace

platform::SocketAddress clientAddress(std::uint16_t port) { return ipv4(2, port); }
platform::SocketAddress serverAddress() { return ipv4(1, kServerPort); }

SimulatedPlatform::SimulatedPlatform(std::uint64_t seed, std::uint32_t tickStart,
                                     std::int64_t secondsStart, Outgoing outgoing)
    : tickStart_(tickStart), secondsStart_(secondsStart), random_(seed, 0x0d15ea5e),
      outgoing_(std::move(outgoing)) {
    port_ = static_cast<std::uint16_t>(20000 + random_.below(40000));
    platform::installClock(this);
    platform::installSocketStandIn(this);
    platform::installRandomStandIn(this);
}

SimulatedPlatform::~SimulatedPlatform() {
    // The library must make no more calls by now, which is why Simulation::run destroys the host
    // before the platform.
    platform::installRandomStandIn(nullptr);
    platform::installSocketStandIn(nullptr);
    platform::installClock(nullptr);
}

platform::SocketHandle SimulatedPlatform::open(platform::AsyncSocket* owner,
                                               const platform::SocketAddress& local,
                                               unsigned eventMask, int* error) {
    (void)local;
    (void)eventMask;
    if (owner_ != nullptr) { // the library makes one socket at a time
        *error = EMFILE;
        return platform::kNoSocket;
    }
    owner_ = owner;
    // Every socket gets the same number and port, so close also compares the owner to tell sockets
    // apart.
    handle_ = 3;
    return handle_;
}

void SimulatedPlatform::close(platform::AsyncSocket* owner, platform::SocketHandle handle) {
    if (owner == owner_ && handle == handle_) {
        owner_ = nullptr;
        handle_ = platform::kNoSocket;
        heap::Scope harness(heap::Owner::Rest);
        inbox_.clear();
    }
}

int SimulatedPlatform::send(platform::SocketHandle handle, const std::uint8_t* data,
                            std::size_t length, const platform::SocketAddress& to, int* error) {
    // Without this switch, memory the network takes for the datagram would be charged to the
    // library and disturb the heap check in Simulation::logout.
    heap::Scope harness(heap::Owner::Rest);
    if (handle != handle_ || owner_ == nullptr) {
        *error = EBADF;
        return -1;
    }
    outgoing_(data, length, to);
    // Reports success even for a datagram the network will lose, as a real datagram socket does.
    return static_cast<int>(length);
}

int SimulatedPlatform::receive(platform::SocketHandle handle, std::uint8_t* buffer,
                               std::size_t capacity, platform::SocketAddress* from, int* error) {
    heap::Scope harness(heap::Owner::Rest);
    if (handle != handle_ || owner_ == nullptr) {
        *error = EBADF;
        return -1;
    }
    if (inbox_.empty()) {
        *error = EWOULDBLOCK;
        return -1;
    }
    // Taken off the queue before the size check, so that lastTaken() shows the checker an
    // oversized datagram too.
    lastTaken_ = std::move(inbox_.front());
    inbox_.pop_front();
    taken_ = true;
    if (lastTaken_.bytes.size() > capacity) {
        *error = EMSGSIZE; // consumed, as the system does
        return -1;
    }
    // A datagram cut to no bytes is possible, and an empty vector may hand memcpy a null pointer.
    if (!lastTaken_.bytes.empty()) std::memcpy(buffer, lastTaken_.bytes.data(), lastTaken_.bytes.size());
    if (from) {
        *from = serverAddress();
        if (lastTaken_.oddity == Oddity::Stranger) from->setPort(kServerPort + 1);
    }
    return static_cast<int>(lastTaken_.bytes.size());
}

std::uint16_t SimulatedPlatform::boundPort(platform::SocketHandle handle) {
    return handle == handle_ ? port_ : 0;
}

// One draw per byte, so the number of bytes requested shifts all later ones.
void SimulatedPlatform::fill(void* buffer, std::size_t size) {
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(random_.next());
}

void SimulatedPlatform::notifyRead() {
    // Cleared even when no socket is open; otherwise the previous datagram would be checked a
    // second time.
    taken_ = false;
    if (owner_ == nullptr) return;
    heap::Scope library(heap::Owner::Library);
    owner_->notify(platform::kEventRead, 0);
}

} // namespace sim
