// The draw a session's id and sequence base are taken from: the system's cryptographic
// generator, and only when it fails a mix of what an onlooker cannot know.
#pragma once

#include <cstdint>

namespace kestrune {

// salt: an address of the caller's (it varies with the heap's layout), mixed in only when the
// generator fails.
std::uint64_t drawSessionNumbers(const void* salt);

} // namespace kestrune
