// The library's texts go nowhere while a fuzz target runs: it writes a line for nearly every
// refused datagram, and a fuzzer runs millions of them. KESTRUNE_FUZZ_VERBOSE=1 lets them out.
#pragma once

#include <cstdlib>

#include "support/text_capture.h"

namespace fuzz {

inline TextCapture quietText() {
    return TextCapture(nullptr, nullptr, std::getenv("KESTRUNE_FUZZ_VERBOSE") != nullptr);
}

} // namespace fuzz
