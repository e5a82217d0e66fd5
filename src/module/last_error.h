// The calling thread's outcome of its latest call of the C interfaces (kestrune_last_error and
// kestrune_last_error_text), for every part of the library that has one.
#pragma once

#include <cstdint>

namespace kestrune::module {

// text: a literal (it outlives the call) that never quotes an argument. Returns code.
std::int32_t setLastError(std::int32_t code, const char* text);

} // namespace kestrune::module
