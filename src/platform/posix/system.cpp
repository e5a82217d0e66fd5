// Clock, debugger output, message box and socket start-up on POSIX systems. Sockets need no
// start-up here.
#include <cstdio>
#include <ctime>
#include <time.h>

#include "platform/backend.h"

namespace kestrune::platform::backend {

std::uint32_t systemTickCount() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Milliseconds since an arbitrary start, wrapping at 2^32 like the Windows tick counter.
    const auto ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                    static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000u;
    return static_cast<std::uint32_t>(ms);
}

std::int64_t systemCalendarSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Like a Windows process with no debugger attached: the text goes nowhere.
void systemDebugOutput(const char* text) { (void)text; }

void systemMessageBox(const char* utf8Text) {
    // stdio rather than std::cerr: this can run from the library's static initialisation.
    std::fputs(utf8Text != nullptr ? utf8Text : "", stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

int systemStartSockets() { return 0; }

void systemCleanupSockets() {}

} // namespace kestrune::platform::backend
