#!/usr/bin/env bash
# Valgrind's memcheck over the native debug build: the whole test executable (the end-to-end
# tests on loopback among them), every fuzz corpus replay, and a shorter soak run. Every process
# must end with no memory error and nothing left on the heap, not even memory still reachable.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=build/debug
[ -f "$build/CMakeCache.txt" ] || cmake --preset debug >/dev/null
cmake --build --preset debug >/dev/null

logs=$build/valgrind
rm -rf "$logs"
mkdir -p "$logs"
failed=0
runs=0

memcheck() {
  local name=$1
  shift
  runs=$((runs + 1))
  local log=$logs/$name.log
  if ! valgrind --tool=memcheck --leak-check=full --show-leak-kinds=all --errors-for-leak-kinds=all \
      --track-fds=no --error-exitcode=99 --log-file="$log" "$@" >"$logs/$name.out" 2>&1; then
    echo "memcheck: $name FAILED"
    tail -n 40 "$log"
    tail -n 20 "$logs/$name.out"
    failed=1
    return
  fi
  local inUse errors
  inUse=$(grep -E 'in use at exit:' "$log" | sed -E 's/.*in use at exit: ([0-9,]+) bytes in ([0-9,]+) blocks.*/\1 bytes in \2 blocks/')
  errors=$(grep -E 'ERROR SUMMARY' "$log" | sed -E 's/.*ERROR SUMMARY: ([0-9,]+) errors.*/\1/')
  echo "memcheck: $name: $errors errors, ${inUse:-0 bytes} in use at exit"
}

memcheck kestrune_tests "$build/tests/kestrune_tests" --gtest_brief=1
for target in receive_path socket_receive packet_buffers client_commands client_keys ipv4_text; do
  replay=$build/fuzz/fuzz_${target}_replay
  [ -x "$replay" ] || continue
  inputs=(fuzz/corpus/$target)
  [ -d fuzz/regressions/$target ] && inputs+=(fuzz/regressions/$target)
  memcheck "fuzz_$target" "$replay" --mutations=8 "${inputs[@]}"
done
KESTRUNE_SOAK_PACKETS=4000 memcheck soak "$build/tests/kestrune_soak_tests"

if [ "$failed" != 0 ]; then
  echo "memcheck: memory errors or leaks found (logs in $logs)"
  exit 1
fi
echo "memcheck: $runs processes, 0 errors, 0 leaks"
