#!/usr/bin/env bash
# The Windows SDK zip as a Windows developer gets it: cpack packs the mingw32 build into x86/ and
# the mingw64 build into x64/ of one zip; each folder must hold its DLL, both import libraries
# and the .def, the headers, the example host's source and the README; unpacked, each must be
# enough to build the example host for its machine, with the compiler alone as README.txt shows
# and with CMake through the folder's CMake package. With Wine set up (the Wine steps before this
# one), that host and the Microsoft-ABI host linked with the folder's Kestrune.lib then run
# against the native reference server.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

missing=()
for package in cmake make file g++-mingw-w64-i686 g++-mingw-w64-x86-64; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]} > 0)); then
  echo "windows-sdk: installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
fi

fail() { echo "windows-sdk: $*" >&2; exit 1; }

for preset in mingw32 mingw64; do
  [ -f "build/$preset/CMakeCache.txt" ] || cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" >/dev/null # up to date after the Wine steps
done
build=build/mingw32
rm -rf "$build/packages"
(cd "$build" && cpack -G ZIP) >"$build/cpack.log" 2>&1 || { cat "$build/cpack.log"; exit 1; }
zip=$(find "$build/packages" -name 'Kestrune-*-windows.zip')
[ -n "$zip" ] || fail "cpack made no zip"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && cmake -E tar xf "$root/$zip")
top=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'Kestrune-*-windows')
[ -n "$top" ] || fail "$(basename "$zip") has no top folder Kestrune-*-windows"

# check_machine FOLDER TRIPLE TOOLCHAIN WINE PREFIX: one machine's folder of the zip.
check_machine() {
  local machine=$1 triple=$2 toolchain=$3 wine=$4 prefix=$5
  local sdk=$top/$machine out=$work/$machine-out
  [ -d "$sdk" ] || fail "$(basename "$zip") has no folder $machine"
  local expected=(bin/Kestrune.dll lib/Kestrune.dll.a lib/Kestrune.def lib/Kestrune.lib
                  include/kestrune/kestrune.h include/kestrune/kestrune_c.h
                  include/kestrune/export.h include/kestrune/version.h
                  lib/cmake/Kestrune/kestrune-config.cmake lib/pkgconfig/kestrune.pc
                  examples/win32_host/win32_host.cpp README.txt LICENSE.txt)
  for file in "${expected[@]}"; do
    [ -f "$sdk/$file" ] || fail "$(basename "$zip") lacks $machine/$file"
  done
  diff -r "$top/x86/include" "$sdk/include" >/dev/null || fail "$machine/include differs from x86/include"
  # The export check reads Kestrune.lib beside the DLL, as the build leaves them; it also checks
  # that the DLL and the .lib are for this folder's machine.
  mkdir -p "$out/dll" "$out/host"
  cp "$sdk/bin/Kestrune.dll" "$sdk/lib/Kestrune.lib" "$out/dll/"
  bash .ci/check-dll-exports.sh "$out/dll/Kestrune.dll"
  case $(file -b "$out/dll/Kestrune.dll") in
    *"$([ "$machine" = x64 ] && echo x86-64 || echo 80386)"*) ;;
    *) fail "$machine/bin/Kestrune.dll is not for $machine" ;;
  esac

  # The compiler alone, as README.txt shows it.
  (cd "$sdk" && "$triple-g++-posix" -std=c++17 -Iinclude examples/win32_host/win32_host.cpp \
     lib/Kestrune.dll.a -luser32 -static -o "$out/host/win32_host.exe") ||
    fail "the $machine example host does not build from the zip with the compiler alone"
  cp "$sdk/bin/Kestrune.dll" "$out/host/"

  # CMake, finding the folder's package (Kestrune_DIR: the toolchain keeps other searches in its
  # sysroot).
  cmake -S "$sdk/examples/win32_host" -B "$out/cmake-host" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DKestrune_DIR="$sdk/lib/cmake/Kestrune" >"$out/cmake.log" 2>&1 &&
    cmake --build "$out/cmake-host" >>"$out/cmake.log" 2>&1 ||
    { cat "$out/cmake.log"; fail "the $machine example host does not build from the zip with CMake"; }
  [ -f "$out/cmake-host/win32_host.exe" ] && [ -f "$out/cmake-host/Kestrune.dll" ] ||
    fail "the CMake build of the $machine host left no win32_host.exe with Kestrune.dll beside it"

  if [ -n "$wine" ] && [ -f "$prefix/system.reg" ]; then
    WINEPREFIX=$prefix KESTRUNE_WINE=$wine KESTRUNE_WINE_HOST_EXE=$out/host/win32_host.exe \
      KESTRUNE_WINE_DLL_DIR=$out/dll KESTRUNE_WINE_MSVC_DIR=$out/msvc-host bash .ci/wine-host.sh
  else
    echo "windows-sdk: no Wine prefix $prefix (the Wine steps make it): the $machine host was built, not run"
  fi
}

wine32=$(command -v wine || true)
wine64=$(command -v wine64 || { [ -x /usr/lib/wine/wine64 ] && echo /usr/lib/wine/wine64; } || true)
check_machine x86 i686-w64-mingw32 mingw32.cmake "$wine32" "${WINEPREFIX:-$root/build/wine-prefix}"
check_machine x64 x86_64-w64-mingw32 mingw64.cmake "$wine64" "${WINE64PREFIX:-$root/build/wine64-prefix}"
echo "windows-sdk: $(basename "$zip") holds what x86 and x64 hosts need, and the example host builds from it"
