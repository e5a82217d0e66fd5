#!/usr/bin/env bash
# The example Windows host against the reference server: builds kestrune-server natively, starts
# it on 127.0.0.1, runs examples/win32_host/win32_host.exe of the mingw32 build under Wine, and
# expects the host to log in, get its block echoed and end with status 0. The server is stopped
# however the script ends.
#
#   .ci/wine-host.sh      (after the mingw32 build; .ci/wine.sh calls it)
#
# Environment: KESTRUNE_WINE_PORT, the server's port (default 0: a free one, which the server
# prints); KESTRUNE_WINE_HOST_EXE, another build of the host (its Kestrune.dll beside it);
# WINEPREFIX as for the test suite.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

host_exe=${KESTRUNE_WINE_HOST_EXE:-build/mingw32/examples/win32_host/win32_host.exe}
server_build=build/wine-server
server=$server_build/tools/kestrune-server
port=${KESTRUNE_WINE_PORT:-0}
# A key for this check only; the host reads it from the environment and never prints it.
key=0123456789abcdef
expected_echo="echo 1 2 25 hello from a Windows host"

fail() {
    echo "wine-host: $*" >&2
    exit 1
}

[[ -f $host_exe ]] || fail "no $host_exe: build the mingw32 preset first"

echo "wine-host: building kestrune-server natively in $server_build"
cmake -S . -B "$server_build" -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_BUILD_TESTS=OFF \
    -DKESTRUNE_BUILD_EXAMPLES=OFF -DKESTRUNE_BUILD_BENCH=OFF -DKESTRUNE_BUILD_FUZZ=OFF >/dev/null
cmake --build "$server_build" --target kestrune-server -j 8 >/dev/null

work=$(mktemp -d)
source "$root/.ci/reference-server.sh"
cleanup() {
    stop_reference_server
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start_reference_server "$server" "$work/server.log" "$port" --seed 1 ||
    fail "the server did not start on 127.0.0.1:$port"
listening=$server_port
echo "wine-host: kestrune-server listens on 127.0.0.1:$listening"

status=0
KESTRUNE_KEY=$key WINEDEBUG=-all timeout 120 wine "$host_exe" 127.0.0.1 "$listening" \
    >"$work/host.log" 2>&1 || status=$?
sed 's/^/  host: /' "$work/host.log"
problem=
if ((status != 0)); then
    problem="win32_host ended with status $status"
elif ! tr -d '\r' <"$work/host.log" | grep -qxF "$expected_echo"; then
    problem="win32_host did not print \"$expected_echo\""
fi
if [[ -n $problem ]]; then
    sed 's/^/  server: /' "$work/server.log" >&2
    fail "$problem"
fi
echo "wine-host: the Windows host got its echo from the native server"
