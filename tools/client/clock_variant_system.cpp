// The ordinary client: it links the shared library, whose clocks are the system's.
#include "client/host_clock.h"

namespace kestrune::client {

bool manualClockBuild() { return false; }

std::unique_ptr<HostClock> makeHostClock(bool) { return makeSystemClock(); }

} // namespace kestrune::client
