// Hooks for tests, apart from the operating-system contract: failures forced on the next calls,
// so that error paths are reachable without a broken operating system, and a counter of the
// shutdowns. Production code never sets a fault.
#pragma once

namespace kestrune::platform {

// Zero means "no fault".
enum class Fault {
    AsyncSocketSupport, // startAsyncSocketSupport returns false while set (value ignored)
    SocketStartup,      // startSockets returns the value while set
    SocketCreate,       // AsyncSocket::create fails with the value as error code while set
    SystemRandom,       // systemRandom returns false while set (value ignored)
};
void injectFault(Fault fault, int value);
void clearFaults();
int injectedFault(Fault fault);

// How many times cleanupSockets has run in this process, so tests can see that every shutdown
// cleans up exactly once.
int socketCleanupCount();

} // namespace kestrune::platform
