# The project version is the one place the version is written. It reaches the generated header
# kestrune/version.h (and through it kestrune_version()), the SONAME, the CMake package's version
# file, kestrune.pc and the packages.
if(NOT PROJECT_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "the project version must be MAJOR.MINOR.PATCH, not '${PROJECT_VERSION}'")
endif()
if(PROJECT_VERSION_MINOR GREATER 255 OR PROJECT_VERSION_PATCH GREATER 255)
  message(FATAL_ERROR "kestrune_version() gives minor and patch 8 bits each: ${PROJECT_VERSION}")
endif()

set(KESTRUNE_GENERATED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
configure_file(${PROJECT_SOURCE_DIR}/include/kestrune/version.h.in
               ${KESTRUNE_GENERATED_INCLUDE_DIR}/kestrune/version.h @ONLY)

