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
# find_package under both spellings, the lower-case namespace, the include directories once.
cmake -S tests/consumers/installed -B "$build/installed_game" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$build/installed_game" >/dev/null
for game in game game_lower_case game_static; do
  LD_LIBRARY_PATH=$(dirname "$lib") "$build/installed_game/$game" >/dev/null
done

. scripts/server-on-port0.sh
trap 'stop_server; rm -rf "$prefix"' EXIT
start_server "$build/tools/kestrune-server" "$build/server.log"
KESTRUNE_KEY=0123456789abcdef LD_LIBRARY_PATH=$(dirname "$lib") \
  timeout 60 "$build/echo_host/echo_host" 127.0.0.1 "$server_port"
echo "installed library, exports and example host: ok"
