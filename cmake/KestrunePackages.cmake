# Packages of a top-level build, made by cpack in the build directory:
#   POSIX (Debian): libkestrune0, libkestrune-dev and kestrune-tools, one .deb per install
#                   component (cmake/KestruneInstall.cmake); build with -DCMAKE_INSTALL_PREFIX=/usr
#                   so that the library directory is Debian's multiarch one.
#   Windows:        Kestrune-<version>-windows.zip, the SDK for 32- and 64-bit Windows hosts.
if(NOT KESTRUNE_IS_TOP_LEVEL)
  return()
endif()

set(KESTRUNE_PACKAGE_CONTACT "The Kestrune authors <kestrune@example.org>"
    CACHE STRING "Maintainer of the packages, \"Name <address>\"")

set(KESTRUNE_HOMEPAGE_URL "https://kestrune.example.org/"
    CACHE STRING "The project's home page, for the packages' Homepage field")

set(CPACK_PACKAGE_NAME kestrune)
set(CPACK_PACKAGE_VENDOR "the Kestrune authors")
set(CPACK_PACKAGE_CONTACT "${KESTRUNE_PACKAGE_CONTACT}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_OUTPUT_FILE_PREFIX packages)

if(WIN32)
  include(cmake/KestruneWindowsSdk.cmake)
else()
  include(cmake/KestruneDebian.cmake)
endif()

include(CPack)
