#!/usr/bin/env bash
# The release build that the install, package and consumer steps share, in build/ci-install: the
# shared library, libkestrune.a beside it and the tools, configured for the prefix /usr so that
# its Debian packages get Debian's directories. The steps install it to a temporary prefix (any
# prefix works: kestrune.pc and the CMake package relocate) or package it; a step that finds it
# built only checks that it is up to date.
#
#   .ci/ci-install-build.sh          (prints the build directory)
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/ci-install
jobs=$(nproc)
((jobs > 6)) && jobs=6
mkdir -p "$build"
log=$build/ci-build.log
# The distribution's hardening flags (stack protector, fortified functions, full RELRO with
# immediate binding), as its own packages are built, where dpkg-buildflags is there to give them.
hardening=()
if command -v dpkg-buildflags >/dev/null; then
  flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
  compile="$(flags CPPFLAGS) $(flags CXXFLAGS)"
  hardening=("-DCMAKE_C_FLAGS=$compile" "-DCMAKE_CXX_FLAGS=$compile"
             "-DCMAKE_EXE_LINKER_FLAGS=$(flags LDFLAGS)" "-DCMAKE_SHARED_LINKER_FLAGS=$(flags LDFLAGS)")
fi
if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
         -DKESTRUNE_BUILD_TESTS=OFF -DKESTRUNE_BUILD_STATIC=ON -DKESTRUNE_WERROR=ON "${hardening[@]}" &&
       cmake --build "$build" -j"$jobs"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "the release build in $build failed" >&2
  exit 1
fi
echo "$build"
