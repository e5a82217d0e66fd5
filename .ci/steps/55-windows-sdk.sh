#!/usr/bin/env bash
# The Windows SDK zip as a Windows developer gets it: cpack packs the mingw32 build; the zip must
# hold the DLL, its import libraries and .def, the headers, the example host's source and its
# README; unpacked, it must be enough to build the example host, with the compiler alone as
# README.txt shows and with CMake through the zip's CMake package. With Wine set up (the Wine
# step before this one), that host and the Microsoft-ABI host linked with the zip's Kestrune.lib
# then run against the native reference server.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

missing=()
for package in cmake make g++-mingw-w64-i686; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]} > 0)); then
  echo "windows-sdk: installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
fi

fail() { echo "windows-sdk: $*" >&2; exit 1; }

build=build/mingw32
[ -f "$build/CMakeCache.txt" ] || cmake --preset mingw32 >/dev/null
cmake --build --preset mingw32 >/dev/null # up to date after the Wine step
rm -rf "$build/packages"
(cd "$build" && cpack -G ZIP) >"$build/cpack.log" 2>&1 || { cat "$build/cpack.log"; exit 1; }
zip=$(find "$build/packages" -name 'Kestrune-*-win32.zip')
[ -n "$zip" ] || fail "cpack made no zip"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && cmake -E tar xf "$root/$zip")
sdk=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'Kestrune-*-win32')
[ -n "$sdk" ] || fail "$(basename "$zip") has no top folder Kestrune-*-win32"

expected=(bin/Kestrune.dll lib/Kestrune.dll.a lib/Kestrune.def include/kestrune/kestrune.h
          include/kestrune/kestrune_c.h include/kestrune/export.h include/kestrune/version.h
          lib/cmake/Kestrune/kestrune-config.cmake lib/pkgconfig/kestrune.pc
          examples/win32_host/win32_host.cpp README.txt LICENSE.txt)
# Microsoft's import library, where the build makes one.
[ -f "$build/Kestrune.lib" ] && expected+=(lib/Kestrune.lib)
for file in "${expected[@]}"; do
  [ -f "$sdk/$file" ] || fail "$(basename "$zip") lacks $file"
done
# The export check reads Kestrune.lib beside the DLL, as the build leaves them.
mkdir "$work/dll"
cp "$sdk/bin/Kestrune.dll" "$work/dll/"
[ -f "$sdk/lib/Kestrune.lib" ] && cp "$sdk/lib/Kestrune.lib" "$work/dll/"
bash .ci/check-dll-exports.sh "$work/dll/Kestrune.dll"

# The compiler alone, as README.txt shows it.
mkdir "$work/host"
(cd "$sdk" && i686-w64-mingw32-g++-posix -std=c++17 -Iinclude examples/win32_host/win32_host.cpp \
   lib/Kestrune.dll.a -luser32 -static -o "$work/host/win32_host.exe") ||
  fail "the example host does not build from the zip with the compiler alone"
cp "$sdk/bin/Kestrune.dll" "$work/host/"

# CMake, finding the zip's package (Kestrune_DIR: the toolchain keeps other searches in its sysroot).
cmake -S "$sdk/examples/win32_host" -B "$work/cmake-host" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw32.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DKestrune_DIR="$sdk/lib/cmake/Kestrune" >"$work/cmake.log" 2>&1 &&
  cmake --build "$work/cmake-host" >>"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log"; fail "the example host does not build from the zip with CMake"; }
[ -f "$work/cmake-host/win32_host.exe" ] && [ -f "$work/cmake-host/Kestrune.dll" ] ||
  fail "the CMake build of the host left no win32_host.exe with Kestrune.dll beside it"

export WINEPREFIX=${WINEPREFIX:-$root/build/wine-prefix}
if command -v wine >/dev/null && [ -f "$WINEPREFIX/system.reg" ]; then
  KESTRUNE_WINE_HOST_EXE=$work/host/win32_host.exe KESTRUNE_WINE_DLL_DIR=$work/dll \
    KESTRUNE_WINE_MSVC_DIR=$work/msvc-host bash .ci/wine-host.sh
else
  echo "windows-sdk: no Wine prefix (the Wine step makes it): the host was built, not run"
fi
echo "windows-sdk: $(basename "$zip") holds what a Windows host needs, and the example host builds from it"
