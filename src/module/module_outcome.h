// How the constructor of CKestruneModule came out, for the C interface, which makes its module
// through the class and reports a refusal as its own error code instead of the class's line.
#pragma once

#include "link/qor_link.h"

namespace kestrune {

// While one lives, a module made on this thread that stays idle writes no line.
class QuietModuleRefusal {
public:
    QuietModuleRefusal();
    ~QuietModuleRefusal();
    QuietModuleRefusal(const QuietModuleRefusal&) = delete;
    QuietModuleRefusal& operator=(const QuietModuleRefusal&) = delete;
};

// The outcome of the latest CKestruneModule() on this thread.
LiveLinkOutcome lastModuleOutcome();

} // namespace kestrune
