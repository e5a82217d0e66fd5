#!/usr/bin/env bash
# kestrune.pc as a host uses it: install to a temporary prefix, move the whole tree elsewhere,
# and build the example hosts with nothing but `pkg-config --cflags --libs kestrune`; they must
# compile, link and run (echo_host against the reference server). A .pc that keeps the
# configure-time prefix (/usr here) fails at the first compile.
set -euo pipefail
cd "$(dirname "$0")/../.."

if ! command -v pkg-config >/dev/null && [ "$(id -u)" = 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends pkg-config >/dev/null
fi

build=$(bash .ci/ci-install-build.sh)
work=$(mktemp -d)
. scripts/server-on-port0.sh
trap 'stop_server; rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/installed" >/dev/null
mv "$work/installed" "$work/moved"
prefix=$work/moved
pc=$(find "$prefix" -name kestrune.pc)
export PKG_CONFIG_PATH=${pc%/*}

# pkg-config must point into the moved tree, not at the prefix the build was configured for.
for variable in includedir libdir; do
  place=$(realpath -m "$(pkg-config --variable=$variable kestrune)")
  case $place in
    "$prefix"/*) ;;
    *) echo "kestrune.pc: $variable is $place, outside the installed tree $prefix" >&2; exit 1 ;;
  esac
done
[ "$(pkg-config --modversion kestrune)" = "$(sed -n 's/^#define KESTRUNE_VERSION_STRING "\(.*\)"$/\1/p' "$prefix/include/kestrune/version.h")" ] ||
  { echo "kestrune.pc: its version is not the headers'" >&2; exit 1; }

# shellcheck disable=SC2046 # the flags are words
c++ -std=c++17 -o "$work/echo_host" examples/echo_host/echo_host.cpp $(pkg-config --cflags --libs kestrune)
# shellcheck disable=SC2046
cc -o "$work/version_host" tests/consumers/version_host.c $(pkg-config --cflags --libs kestrune)

export LD_LIBRARY_PATH
LD_LIBRARY_PATH=$(pkg-config --variable=libdir kestrune)
"$work/version_host"
start_server "$build/tools/kestrune-server" "$work/server.log"
KESTRUNE_KEY=0123456789abcdef timeout 60 "$work/echo_host" 127.0.0.1 "$server_port"
stop_server

# An install of the static library alone: `pkg-config --libs` (without --static) must still link
# a C host, so its Libs carry the C++ runtime that libkestrune.a needs.
static_build=build/ci-static-only
jobs=$(nproc)
((jobs > 6)) && jobs=6
{ cmake -S . -B "$static_build" -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_BUILD_SHARED=OFF \
    -DKESTRUNE_BUILD_TESTS=OFF -DKESTRUNE_BUILD_TOOLS=OFF -DKESTRUNE_BUILD_EXAMPLES=OFF &&
  cmake --build "$static_build" -j"$jobs" &&
  cmake --install "$static_build" --prefix "$work/static"; } >"$work/static.log" 2>&1 ||
  { cat "$work/static.log" >&2; exit 1; }
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$(find "$work/static" -name kestrune.pc)")
# shellcheck disable=SC2046
cc -o "$work/static_version_host" tests/consumers/version_host.c $(pkg-config --cflags --libs kestrune)
"$work/static_version_host"
echo "pkg-config: hosts built from kestrune.pc of a moved install and of a static-only one: ok"
