// The ordinary build of a tool: the library's clocks are the system's.
#include "common/host_clock.h"

namespace kestrune::tools {

bool manualClockBuild() { return false; }

std::unique_ptr<HostClock> makeHostClock(bool) { return makeSystemClock(); }

} // namespace kestrune::tools
