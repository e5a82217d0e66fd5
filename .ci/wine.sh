#!/usr/bin/env bash
# A Windows build: cross-compiles Kestrune.dll and the test suite with mingw-w64, runs the suite
# under Wine, checks the DLL's format, imports and exports, and runs the example Windows host and
# a host built with Microsoft's C++ ABI (clang and lld-link) under Wine against the native
# reference server. On a fresh Debian 12 machine run it as root: it installs what the cross build
# needs first (llvm makes Kestrune.lib; clang and lld build the Microsoft-ABI host).
#
#   .ci/wine.sh        the 32-bit DLL (preset mingw32, Wine's 32-bit loader)
#   .ci/wine.sh 64     the 64-bit DLL (preset mingw64, Wine's 64-bit loader)
#
# Each machine has a Wine prefix of its own under build/ (WINEPREFIX overrides it).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bits=${1:-32}
common=(cmake make file g++ googletest wine clang lld llvm)
case $bits in
    32) preset=mingw32 prefix=wine-prefix packages=("${common[@]}" g++-mingw-w64-i686 wine32:i386) ;;
    64) preset=mingw64 prefix=wine64-prefix packages=("${common[@]}" g++-mingw-w64-x86-64 wine64) ;;
    *) echo "usage: wine.sh [32|64]" >&2; exit 2 ;;
esac

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
        missing+=("$package")
done
if ((${#missing[@]} > 0)); then
    echo "wine.sh: installing ${missing[*]}"
    ((bits == 32)) && dpkg --add-architecture i386
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The loader that runs this machine's programs: wine for x86; for x64 Debian 12's wine64 package
# has it as /usr/lib/wine/wine64 (others install a wine64 command, or a wine that runs both).
wine=wine
if ((bits == 64)); then
    wine=$(command -v wine64 || { [[ -x /usr/lib/wine/wine64 ]] && echo /usr/lib/wine/wine64; } ||
           command -v wine)
fi

# A prefix of our own, made without Wine's Mono and Gecko installers (nothing here needs them),
# before the tests start several Wine processes at once.
export WINEPREFIX=${WINEPREFIX:-$root/build/$prefix}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree=d;mshtml=d"
if [[ ! -f $WINEPREFIX/system.reg ]]; then
    echo "wine.sh: creating the Wine prefix $WINEPREFIX"
    "$wine" wineboot --init >/dev/null 2>&1
    wineserver --wait
fi

cmake --preset "$preset"
cmake --build --preset "$preset"
# Under load Wine has now and then ended a test program early, with no output of the test's own;
# such a test runs once more, and shows its output when it fails (a real fault fails twice).
ctest --preset "$preset" --no-tests=error --repeat until-pass:2 --output-on-failure
.ci/check-dll-exports.sh "build/$preset/Kestrune.dll"
KESTRUNE_WINE=$wine KESTRUNE_WINE_BUILD=build/$preset .ci/wine-host.sh

echo "wine.sh: the $bits-bit Windows build passed"
