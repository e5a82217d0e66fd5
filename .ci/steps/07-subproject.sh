#!/usr/bin/env bash
# Kestrune taken in by another project, as tests/consumers/ does it: with add_subdirectory (the
# shared library) and with FetchContent from this tree (BUILD_SHARED_LIBS off: the static library).
# Each build must make the library and the game's program only (no tests, tools or static core),
# the program must run, and the game's install must install nothing of Kestrune's.
set -euo pipefail
cd "$(dirname "$0")/../.."

root=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
jobs=$(nproc)
((jobs > 6)) && jobs=6
failed=0
fail() { echo "subproject ($consumer): $*" >&2; failed=1; ok=0; }

for consumer in add_subdirectory fetchcontent; do
  ok=1
  build=build/consumers/$consumer
  rm -rf "$build"
  cmake -S "tests/consumers/$consumer" -B "$build" -DKESTRUNE_SOURCE_DIR="$root" \
    -DKESTRUNE_WERROR=ON >"$work/$consumer.log" 2>&1 ||
    { cat "$work/$consumer.log"; fail "configure failed"; continue; }
  cmake --build "$build" -j"$jobs" >>"$work/$consumer.log" 2>&1 ||
    { cat "$work/$consumer.log"; fail "build failed"; continue; }

  for unwanted in kestrune-client kestrune-server kestrune_tests libkestrune_core.a libgtest.a; do
    [ -z "$(find "$build" -name "$unwanted" -print -quit)" ] || fail "built $unwanted"
  done
  built=$(find "$build" -name 'libkestrune.*' -type f -printf '%f\n' | sort | tr '\n' ' ')
  needed=$(readelf -d "$build/game" | sed -n 's/.*(NEEDED).*\[\(libkestrune[^]]*\)\].*/\1/p')
  case $consumer in
    add_subdirectory) [ "$needed" = libkestrune.so.0 ] || fail "game needs '$needed', not libkestrune.so.0" ;;
    fetchcontent) [ -z "$needed" ] || fail "game needs $needed: the library is not linked in" ;;
  esac
  "$build/game" || fail "the game did not run"

  cmake --install "$build" --prefix "$work/$consumer-installed" >/dev/null
  installed=$(cd "$work/$consumer-installed" && find . -type f -o -type l | sort | tr '\n' ' ')
  [ "$installed" = "./bin/game " ] || fail "the game's install installed: $installed"
  ((ok)) && echo "subproject ($consumer): built ${built}and the game; its install: ${installed}"
done
exit "$failed"
