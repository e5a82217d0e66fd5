// Reads the login key from where key_source says it comes from, wiping every copy of its text.
#pragma once

#include <string>

#include "client/key_source.h"

namespace kestrune::client {

// False with a message (no "error: " prefix, no key text) when there is no usable key. Whenever
// the variable is present (read or not: a key file wins over it) its value is overwritten in the
// environment block and the variable removed, so that neither /proc/PID/environ nor anything
// started later shows it.
bool loadKey(bool haveKeyFile, const std::string& keyFile, LoginKey* key, std::string* error);

} // namespace kestrune::client
