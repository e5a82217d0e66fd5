# Debian packages, one per install component, named and split as Debian names and splits a
# shared library: the runtime package carries the SONAME in its name.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
# One package per component that the build has: no run-time package for the static library
# alone, no tools package without the tools.
set(CPACK_COMPONENTS_ALL development)
if(KESTRUNE_BUILD_SHARED)
  list(PREPEND CPACK_COMPONENTS_ALL runtime)
endif()
if(TARGET kestrune-client AND TARGET kestrune-server)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${KESTRUNE_HOMEPAGE_URL}")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# Dependencies on the system's libraries from the binaries themselves; the packages of one build
# depend on each other at exactly this version.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}) # libkestrune.so.0, built
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(kestrune_soname_package libkestrune${PROJECT_VERSION_MAJOR})

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${kestrune_soname_package})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The loader's cache is brought up to date by libc's ldconfig trigger.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/triggers)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
"reliable, partly encrypted datagram channel for game clients
Kestrune gives a game client one reliable, partly encrypted datagram channel
to one game server over UDP/IPv4: acknowledgements and retransmission, a
receive window that refuses duplicates, and DES-encrypted bodies. The host
drives it from its own thread; the library owns no thread and no timer.
.
This package contains the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libkestrune-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
if(KESTRUNE_BUILD_SHARED)
  set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
endif()
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
"reliable, partly encrypted datagram channel for game clients (development)
Kestrune gives a game client one reliable, partly encrypted datagram channel
to one game server over UDP/IPv4.
.
This package contains the headers, the static library, the CMake package
(find_package(Kestrune)) and the pkg-config file.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME kestrune-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
if(KESTRUNE_BUILD_SHARED)
  set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
endif()
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
"command-line client, reference server and load generator of Kestrune
kestrune-client is a Kestrune host on the command line: it logs in to a
server, sends the blocks given on standard input and prints what comes back.
kestrune-server is a reference server for testing clients, with a seeded
lossy, duplicating and reordering network on demand. kestrune-load plays
many clients against a server and checks every echo.")

# Debian's files of every package (copyright, changelogs) and compressed manual pages, added to
# each package's staging directory once cpack has installed it.
set(kestrune_debian_docs ${PROJECT_BINARY_DIR}/packaging/debian)

# The licence in Debian's machine-readable copyright format: its text after the title and the
# copyright line, each line indented, empty lines as " .".
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE kestrune_license_lines)
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE kestrune_copyright REGEX "^Copyright \\(c\\) ")
string(REGEX REPLACE "^Copyright \\(c\\) " "" KESTRUNE_COPYRIGHT "${kestrune_copyright}")
list(FILTER kestrune_license_lines EXCLUDE REGEX "^(MIT License|Copyright .*)$")
set(kestrune_license_text "")
foreach(line IN LISTS kestrune_license_lines)
  if(kestrune_license_text STREQUAL "" AND line STREQUAL "")
    continue()
  endif()
  if(line STREQUAL "")
    set(line ".")
  endif()
  string(APPEND kestrune_license_text "\n ${line}")
endforeach()
configure_file(packaging/debian/copyright.in ${kestrune_debian_docs}/copyright @ONLY)

# string(TIMESTAMP) takes SOURCE_DATE_EPOCH when it is set, for reproducible packages.
string(TIMESTAMP KESTRUNE_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(packaging/debian/changelog.Debian.in ${kestrune_debian_docs}/changelog.Debian @ONLY)

set(KESTRUNE_DEBIAN_PACKAGES "")
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} upper)
  list(APPEND KESTRUNE_DEBIAN_PACKAGES ${component}=${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
endforeach()
configure_file(packaging/debian/add-debian-files.cmake.in
               ${kestrune_debian_docs}/add-debian-files.cmake @ONLY)
set(CPACK_PRE_BUILD_SCRIPTS ${kestrune_debian_docs}/add-debian-files.cmake)

# The library can be installed for several architectures at once (its files lie in the
# architecture's own directory); cpack's generator writes no Multi-Arch field, nor takes back the
# ldconfig scripts it generates where the triggers file does that job: the script after the build
# mends both.
set(KESTRUNE_DEBIAN_MULTI_ARCH_PACKAGES ${kestrune_soname_package})
configure_file(packaging/debian/finish-debs.cmake.in ${kestrune_debian_docs}/finish-debs.cmake @ONLY)
set(CPACK_POST_BUILD_SCRIPTS ${kestrune_debian_docs}/finish-debs.cmake)
