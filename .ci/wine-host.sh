#!/usr/bin/env bash
# The Windows hosts against the reference server: builds kestrune-server natively, starts it on
# 127.0.0.1, and runs under Wine, one after the other:
#   - examples/win32_host/win32_host.exe of the mingw32 (or mingw64) build (GCC's C++ ABI), which
#     must log in, get its block echoed and end with status 0;
#   - the Microsoft-ABI host of tests/msvc_host, built by .ci/msvc-host.sh twice (against an
#     import library of the decorated names and against the shipped Kestrune.lib), each of which
#     must pass all its checks and end with status 0.
# The server is stopped however the script ends.
#
#   .ci/wine-host.sh      (after the mingw32 build; .ci/wine.sh calls it)
#
# Environment: KESTRUNE_WINE_PORT, the server's port (default 0: a free one, which the server
# prints); WINEPREFIX as for the test suite; KESTRUNE_WINE, the Wine loader (default wine; the
# 64-bit programs need wine64's). KESTRUNE_WINE_BUILD, the Windows build whose hosts run (default
# build/mingw32; build/mingw64 for the 64-bit DLL). To run other builds of the hosts (the Windows
# zip's): KESTRUNE_WINE_HOST_EXE, the mingw-w64 host (its Kestrune.dll beside it);
# KESTRUNE_WINE_DLL_DIR, the folder of the Kestrune.dll and Kestrune.lib that the Microsoft-ABI
# host is built against (default: the build), and KESTRUNE_WINE_MSVC_DIR, where that host is
# built (default build/msvc-host, or build/msvc-host64 for x64).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

wine_build=${KESTRUNE_WINE_BUILD:-build/mingw32}
host_exe=${KESTRUNE_WINE_HOST_EXE:-$wine_build/examples/win32_host/win32_host.exe}
dll_dir=${KESTRUNE_WINE_DLL_DIR:-$wine_build}
if [[ $(file -b "$dll_dir/Kestrune.dll" 2>/dev/null) == *x86-64* ]]; then
    msvc_dir=${KESTRUNE_WINE_MSVC_DIR:-build/msvc-host64}
else
    msvc_dir=${KESTRUNE_WINE_MSVC_DIR:-build/msvc-host}
fi
wine=${KESTRUNE_WINE:-wine}
server_build=build/wine-server
server=$server_build/tools/kestrune-server
port=${KESTRUNE_WINE_PORT:-0}
# A key for this check only; the host reads it from the environment and never prints it.
key=0123456789abcdef
expected_echo="echo 1 2 25 hello from a Windows host"
reply_code=7 # not 0, so that a host sees the server's code and not a default

fail() {
    echo "wine-host: $*" >&2
    exit 1
}

[[ -f $host_exe ]] || fail "no $host_exe: build the mingw32 (or mingw64) preset first"

echo "wine-host: building kestrune-server natively in $server_build"
cmake -S . -B "$server_build" -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_BUILD_TESTS=OFF \
    -DKESTRUNE_BUILD_EXAMPLES=OFF -DKESTRUNE_BUILD_BENCH=OFF -DKESTRUNE_BUILD_FUZZ=OFF >/dev/null
cmake --build "$server_build" --target kestrune-server -j 8 >/dev/null

work=$(mktemp -d)
. "$root/scripts/server-on-port0.sh"
cleanup() {
    stop_server
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start_server "$server" "$work/server.log" --bind 127.0.0.1 --port "$port" --seed 1 \
    --reply-code "$reply_code" ||
    fail "the server did not start on 127.0.0.1:$port"
listening=$server_port
echo "wine-host: kestrune-server listens on 127.0.0.1:$listening"

# run_host NAME EXPECTED_LINE PROGRAM ARGUMENTS...: status 0 and the line, or the logs and failure.
run_host() {
    local name=$1 expected=$2 status=0 problem=
    shift 2
    KESTRUNE_KEY=$key WINEDEBUG=-all timeout 120 "$wine" "$@" >"$work/$name.log" 2>&1 || status=$?
    sed "s/^/  $name: /" "$work/$name.log"
    if ((status != 0)); then
        problem="$name ended with status $status"
    elif ! tr -d '\r' <"$work/$name.log" | grep -qxF "$expected"; then
        problem="$name did not print \"$expected\""
    fi
    if [[ -n $problem ]]; then
        sed 's/^/  server: /' "$work/server.log" >&2
        fail "$problem"
    fi
}

run_host win32_host "$expected_echo" "$host_exe" 127.0.0.1 "$listening"
echo "wine-host: the mingw-w64 host got its echo from the native server"

.ci/msvc-host.sh "$msvc_dir" "$dll_dir"
for variant in listed shipped; do
    run_host "msvc_host_$variant" "msvc_host: all checks passed" \
        "$msvc_dir/msvc_host_$variant.exe" 127.0.0.1 "$listening" "$reply_code"
done
echo "wine-host: the Microsoft-ABI host passed, linked both ways"
