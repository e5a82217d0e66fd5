// The test build's routes (platform/routes.h): the injected faults, the count of shutdowns and
// the stand-ins of platform/testing.h in front of the back end. Linked into the library that
// tests, fuzzers, the simulator, benchmarks and tools use; never into the released one.
#include <cstring>

#include "platform/routes.h"
#include "platform/testing.h"

namespace kestrune::platform {

namespace {

int faults[static_cast<int>(Fault::Count)] = {};
int cleanups = 0;
SocketStandIn* socketStandIn = nullptr;
RandomStandIn* randomStandIn = nullptr;

// Zero counts as success: an empty datagram gives done(0), while -1 with code 5 gives Failed
// carrying 5.
backend::Outcome standInOutcome(int result, int code) {
    return result >= 0 ? backend::done(result) : backend::Outcome{backend::SocketResult::Failed, code, 0};
}

} // namespace

// Reading a fault does not consume it, so the value holds until it is overwritten or cleared.
// Fault::Count would index one past the end.
void injectFault(Fault fault, int value) { faults[static_cast<int>(fault)] = value; }
void clearFaults() { std::memset(faults, 0, sizeof faults); }
int injectedFault(Fault fault) { return faults[static_cast<int>(fault)]; }
int socketCleanupCount() { return cleanups; }
void installSocketStandIn(SocketStandIn* standIn) { socketStandIn = standIn; }
void installRandomStandIn(RandomStandIn* standIn) { randomStandIn = standIn; }

namespace route {

int forced(Fault fault) { return injectedFault(fault); }
void countCleanup() { ++cleanups; }

bool randomBytes(void* buffer, std::size_t size) {
    if (randomStandIn) {
        randomStandIn->fill(buffer, size);
        return true;
    }
    return backend::systemRandomBytes(buffer, size);
}

backend::Outcome openSocket(AsyncSocket* owner, const SocketAddress& local, unsigned eventMask) {
    if (!socketStandIn) return backend::openSocket(owner, local, eventMask);
    int code = 0;
    const SocketHandle handle = socketStandIn->open(owner, local, eventMask, &code);
    return standInOutcome(handle, code);
}

void closeSocket(AsyncSocket* owner, SocketHandle handle) {
    if (socketStandIn) socketStandIn->close(owner, handle);
    else backend::closeSocket(owner, handle);
}

backend::Outcome sendDatagram(SocketHandle handle, const std::uint8_t* data, std::size_t length,
                              const SocketAddress& to) {
    if (!socketStandIn) return backend::sendDatagram(handle, data, length, to);
    int code = 0;
    const int sent = socketStandIn->send(handle, data, length, to, &code);
    return standInOutcome(sent, code);
}

backend::Outcome receiveDatagram(SocketHandle handle, std::uint8_t* buffer, std::size_t capacity,
                                 SocketAddress* from) {
    if (!socketStandIn) return backend::receiveDatagram(handle, buffer, capacity, from);
    int code = 0;
    const int length = socketStandIn->receive(handle, buffer, capacity, from, &code);
    return standInOutcome(length, code);
}

std::uint16_t boundPort(SocketHandle handle) {
    return socketStandIn ? socketStandIn->boundPort(handle) : backend::boundPort(handle);
}

} // namespace route
} // namespace kestrune::platform
