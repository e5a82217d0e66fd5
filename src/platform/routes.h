// The few points where the portable half of the platform layer (common.cpp) reaches the back end
// and where a test build substitutes its own at link time: the released library links
// system_routes.cpp (straight to the back end, no fault ever forced), the library the tests,
// fuzzers, simulator, benchmarks and tools link takes testing/stand_ins.cpp instead (the
// stand-ins and injected faults of platform/testing.h). Nothing of the test build ships.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/backend.h"

namespace kestrune::platform {

// The points a test build may force to fail (platform/testing.h's injectFault). Zero means "no
// fault".
enum class Fault {
    AsyncSocketSupport, // startAsyncSocketSupport returns false while set (value ignored)
    SocketStartup,      // startSockets returns the value while set
    SocketCreate,       // AsyncSocket::create fails with the value as error code while set
    SystemRandom,       // systemRandom returns false while set (value ignored)
    // The Win32 back end makes its sockets as on a system that refuses WSA_FLAG_NO_HANDLE_INHERIT,
    // while set (value ignored); no effect elsewhere.
    NoInheritFlagRefused,
    Count, // not a fault: how many there are
};

namespace route {

// The value a test forced on a point, or 0; always 0 in the released library.
int forced(Fault fault);
// cleanupSockets has run once more.
void countCleanup();
bool randomBytes(void* buffer, std::size_t size);
backend::Outcome openSocket(AsyncSocket* owner, const SocketAddress& local, unsigned eventMask);
void closeSocket(AsyncSocket* owner, SocketHandle handle);
backend::Outcome sendDatagram(SocketHandle handle, const std::uint8_t* data, std::size_t length,
                              const SocketAddress& to);
backend::Outcome receiveDatagram(SocketHandle handle, std::uint8_t* buffer, std::size_t capacity,
                                 SocketAddress* from);
std::uint16_t boundPort(SocketHandle handle);

} // namespace route
} // namespace kestrune::platform
