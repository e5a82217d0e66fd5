#!/usr/bin/env bash
# The shared library as a host sees it: install it, check that it exports the public surface and
# nothing of the internals, and build a host that knows only the installed package.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=$(bash .ci/ci-install-build.sh)
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

lib=$(find "$prefix" -name 'libkestrune.so' | head -n 1)
bash .ci/check-so-exports.sh "$lib"

cmake -S examples/echo_host -B "$build/echo_host" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$build/echo_host" >/dev/null
PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name kestrune.pc)") pkg-config --libs --cflags kestrune >/dev/null

server=$(find "$build" -name kestrune-server -type f -perm -u+x | head -n 1)
if [ -n "$server" ]; then
  port=$((20000 + RANDOM % 20000))
  "$server" --port "$port" >"$build/server.log" 2>&1 &
  pid=$!
  trap 'kill $pid 2>/dev/null || true; rm -rf "$prefix"' EXIT
  sleep 0.3
  KESTRUNE_KEY=0123456789abcdef LD_LIBRARY_PATH=$(dirname "$lib") \
    timeout 60 "$build/echo_host/echo_host" 127.0.0.1 "$port"
fi
echo "installed library, exports and example host: ok"
