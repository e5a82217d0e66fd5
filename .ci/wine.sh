#!/usr/bin/env bash
# The 32-bit Windows build: cross-compiles Kestrune.dll and the test suite with mingw-w64, runs
# the suite under Wine, checks the DLL's format, imports and exports, and runs the example
# Windows host and a host built with Microsoft's C++ ABI (clang and lld-link) under Wine against
# the native reference server. On a fresh Debian 12 machine run it as root: it installs what the
# cross build needs first (llvm makes Kestrune.lib; clang and lld build the Microsoft-ABI host).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

packages=(cmake make file g++ googletest g++-mingw-w64-i686 wine wine32:i386 clang lld llvm)
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
        missing+=("$package")
done
if ((${#missing[@]} > 0)); then
    echo "wine.sh: installing ${missing[*]}"
    dpkg --add-architecture i386
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# A prefix of our own, made without Wine's Mono and Gecko installers (nothing here needs them),
# before the tests start several Wine processes at once.
export WINEPREFIX=${WINEPREFIX:-$root/build/wine-prefix}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree=d;mshtml=d"
if [[ ! -f $WINEPREFIX/system.reg ]]; then
    echo "wine.sh: creating the Wine prefix $WINEPREFIX"
    wineboot --init >/dev/null 2>&1
    wineserver --wait
fi

cmake --preset mingw32
cmake --build --preset mingw32
ctest --preset mingw32 --no-tests=error
.ci/check-dll-exports.sh build/mingw32/Kestrune.dll
.ci/wine-host.sh

echo "wine.sh: the Windows build passed"
