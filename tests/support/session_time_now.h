// The time a test hands to a session, read from the installed (manual) clock at the call, as the
// library's link reads it.
#pragma once

#include "platform/platform.h"
#include "transport/session_time.h"

inline kestrune::SessionTime timeNow() {
    return kestrune::SessionTime{kestrune::platform::tickCount(), kestrune::platform::calendarSeconds()};
}

inline std::uint32_t tickNow() { return kestrune::platform::tickCount(); }
