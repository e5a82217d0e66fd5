// Hooks for tests, apart from the operating-system contract: failures forced on the next calls
// (the points are in platform/routes.h), so that error paths are reachable without a broken
// operating system, a counter of the shutdowns, and stand-ins for the sockets and the generator.
// Defined in platform/testing/stand_ins.cpp, which only the test build of the library links: the
// released library has none of them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "platform/routes.h"

namespace kestrune::platform {

void injectFault(Fault fault, int value);
void clearFaults();
int injectedFault(Fault fault);

// How many times cleanupSockets has run in this process, so tests can see that every shutdown
// cleans up exactly once.
int socketCleanupCount();

// Takes the place of the system's datagram sockets while installed: every socket the library
// makes, every datagram it sends or receives, goes here instead of to the back end, so that a
// simulator can run the whole library on a network of its own, with no socket and no real time.
// The stand-in delivers the notifications itself (AsyncSocket::notify), from its own loop. The
// portable checks of platform.h still come first. Install it only while no socket is open, and
// remove it only once they are all closed; nullptr gives the system back. Results mean what the
// system's calls mean: a length or a handle, or -1 with *error set to the code to report.
class SocketStandIn {
public:
    virtual ~SocketStandIn() = default;
    virtual SocketHandle open(AsyncSocket* owner, const SocketAddress& local, unsigned eventMask,
                              int* error) = 0;
    // No notification may reach owner afterwards.
    virtual void close(AsyncSocket* owner, SocketHandle handle) = 0;
    virtual int send(SocketHandle handle, const std::uint8_t* data, std::size_t length,
                     const SocketAddress& to, int* error) = 0;
    // A datagram longer than capacity is a failure and is consumed.
    virtual int receive(SocketHandle handle, std::uint8_t* buffer, std::size_t capacity,
                        SocketAddress* from, int* error) = 0;
    virtual std::uint16_t boundPort(SocketHandle handle) = 0;
};

void installSocketStandIn(SocketStandIn* standIn);

// Takes the place of the system's cryptographic generator while installed, so that a seeded run
// draws the same session numbers every time; nullptr gives the system back.
class RandomStandIn {
public:
    virtual ~RandomStandIn() = default;
    virtual void fill(void* buffer, std::size_t size) = 0;
};

void installRandomStandIn(RandomStandIn* standIn);

} // namespace kestrune::platform
