#!/usr/bin/env bash
# The Python package: its type hints checked; its tests against the reference server, with the debug build's library;
# then its wheel with the release library bundled, installed offline into a fresh virtual
# environment, where the asyncio examples (the client against the reference server, then
# against the game server example) and the tests run again against the installed copy.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
python=/usr/bin/python3 # not whatever python3 comes first on PATH

if [ "$(id -u)" = 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    python3 python3-pytest python3-venv python3-setuptools python3-wheel python3-mypy gcc >/dev/null
fi

# The library and server of a build the earlier steps made; the debug build when there is none.
debug=build/debug
release=build/ci-install
if [ ! -f "$debug/libkestrune.so" ] || [ ! -x "$debug/tools/kestrune-server" ] ||
  [ ! -x "$debug/tools/kestrune-load" ]; then
  cmake --preset debug >/dev/null
  cmake --build "$debug" -j"$(nproc)" --target kestrune kestrune-server kestrune-load >/dev/null
fi
[ -f "$release/libkestrune.so" ] || release=$debug

work=$(mktemp -d)
server_pid=
game_pid=
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  [ -z "$game_pid" ] || kill "$game_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# pytest exits 5 when it collected nothing: that is a failure here, not a pass.
run_pytest() {
  local status=0
  "$@" -q -rs -p no:cacheprovider || status=$?
  if [ "$status" = 5 ]; then
    echo "pytest collected no tests" >&2
    exit 1
  fi
  [ "$status" = 0 ] || exit "$status"
}

echo "-- type hints"
(cd python && "$python" -m mypy --strict --no-incremental kestrune examples)

echo "-- tests, source tree, $debug"
KESTRUNE_LIBRARY=$root/$debug/libkestrune.so KESTRUNE_SERVER=$root/$debug/tools/kestrune-server \
  KESTRUNE_LOAD=$root/$debug/tools/kestrune-load run_pytest "$python" -m pytest python/tests

echo "-- wheel with $release/libkestrune.so"
wheel=$(PYTHON=$python python/build_wheel.sh "$release/libkestrune.so" "$work/dist")
echo "$(basename "$wheel")"
# Offline: kestrune only from the wheel, what its test extra asks for (pytest) from the system's
# packages (python/tests/test_packaging.py checks that the extra is there).
"$python" -m venv --system-site-packages "$work/env"
"$work/env/bin/pip" install -q --no-index "$wheel[test]"
cd "$work" # away from python/, so that the installed copy is the one imported
unset KESTRUNE_LIBRARY
where=$("$work/env/bin/python" -c 'import kestrune; print(kestrune.library_path())')
case $where in
  "$work"/env/*) echo "installed copy loads $where" ;;
  *) echo "the installed package loaded $where, not its own library" >&2; exit 1 ;;
esac

# The client example against a server that is starting and writes its port to LOG: what the
# example printed, in OUT.
run_client_example() { # LOG OUT
  local port=
  for _ in $(seq 100); do
    port=$(sed -n 's/^listening 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$1")
    [ -n "$port" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || { echo "the server did not start" >&2; cat "$1" >&2; exit 1; }
  KESTRUNE_KEY=0123456789abcdef timeout 60 "$work/env/bin/python" \
    "$root/python/examples/echo_asyncio.py" 127.0.0.1 "$port" | tee "$2"
  grep -qx 'login-reply 7' "$2"
}

echo "-- asyncio example from the virtual environment"
"$root/$debug/tools/kestrune-server" --port 0 --reply-code 7 >"$work/server.log" 2>&1 &
server_pid=$!
run_client_example "$work/server.log" "$work/example.out"
grep -qx "data 1 2 18 b'hello from asyncio'" "$work/example.out"

echo "-- the asyncio game server example, and the client example against it"
"$work/env/bin/python" "$root/python/examples/game_server.py" >"$work/game.log" 2>&1 &
game_pid=$!
run_client_example "$work/game.log" "$work/game-client.out"
grep -qx "data 1 2 18 b'oicnysa morf olleh'" "$work/game-client.out"
kill "$game_pid"
game_pid=

echo "-- tests, installed wheel"
KESTRUNE_SERVER=$root/$debug/tools/kestrune-server KESTRUNE_LOAD=$root/$debug/tools/kestrune-load \
  run_pytest "$work/env/bin/python" -m pytest "$root/python/tests"
echo "python package: ok"
