#!/usr/bin/env bash
# The soak label: the library against a reference server through a seeded lossy link, tens of
# thousands of packets each way. Once with a fixed seed, so that every CI run repeats a known run,
# and once with a fresh one, printed so that a failure replays (KESTRUNE_SOAK_SEED=<seed>).
set -euo pipefail
cd "$(dirname "$0")/../.."

cmake --preset debug >/dev/null
cmake --build --preset debug >/dev/null

soak() {
  local log=$1
  shift
  if env "$@" ctest --preset soak >"$log" 2>&1; then
    grep -E 'soak seed|->|link |send queue|server numbers|checkpoint|Test +#' "$log" | sed -E 's/^[0-9]+: //'
  else
    cat "$log"
    return 1
  fi
}

soak build/debug/soak-fixed.log KESTRUNE_SOAK_SEED=20240611
fresh=$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')
echo "soak: fresh seed $fresh (KESTRUNE_SOAK_SEED=$fresh ctest --preset soak replays it)"
soak build/debug/soak-fresh.log KESTRUNE_SOAK_SEED="$fresh"
