// The line of --version: the tool's version (the project's, as it was built) and the library's
// (as the library that runs reports it: for a tool on the shared library, the one loaded).
#pragma once

#include <string>

#include "kestrune/kestrune_c.h"
#include "kestrune/version.h"

namespace kestrune::tools {

inline std::string versionText(const char* tool) {
    return std::string(tool) + " " + KESTRUNE_VERSION_STRING + " (library " + kestrune_version_string() + ")\n";
}

} // namespace kestrune::tools
