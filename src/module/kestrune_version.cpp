// The version compiled into the library, for hosts that check what they have loaded.
#include "kestrune/kestrune_c.h"
#include "kestrune/version.h"

#include <cstdint>

static_assert(KESTRUNE_VERSION_MINOR < 256 && KESTRUNE_VERSION_PATCH < 256,
              "minor and patch must fit the 8 bits kestrune_version() gives each");

extern "C" {

uint32_t kestrune_version(void) {
    return std::uint32_t{KESTRUNE_VERSION_MAJOR} << 16 | std::uint32_t{KESTRUNE_VERSION_MINOR} << 8 |
           std::uint32_t{KESTRUNE_VERSION_PATCH};
}

const char* kestrune_version_string(void) { return KESTRUNE_VERSION_STRING; }

} // extern "C"
