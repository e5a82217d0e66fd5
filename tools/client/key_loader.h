// Reads the login key from where key_source says it comes from, wiping every copy of its text.
#pragma once

#include <string>

#include "client/key_source.h"

namespace kestrune::client {

// False with a message (no "error: " prefix, no key text) when there is no usable key. The
// variable is removed from the environment once read, so that nothing started later inherits it.
bool loadKey(bool haveKeyFile, const std::string& keyFile, LoginKey* key, std::string* error);

} // namespace kestrune::client
