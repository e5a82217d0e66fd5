#!/usr/bin/env bash
# The deterministic simulator (tests/sim/): the library against the tools' server engine on a
# simulated network and clock. A fixed set of seeds every run, so that a red run means a change;
# fresh seeds, printed, so that a failure replays; then the planted faults, each of which the fixed
# set must find. Reuses build/debug.
set -euo pipefail
cd "$(dirname "$0")/../.."

cmake --preset debug >/dev/null
cmake --build --preset debug >/dev/null
sim=build/debug/tests/kestrune-sim
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8

fixed_seeds=1000
steps=20000
echo "sim: fixed seeds 1..$fixed_seeds, $steps steps each"
"$sim" --seeds "$fixed_seeds" --steps "$steps" --jobs "$jobs"

fresh=$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')
echo "sim: 200 fresh seeds from $fresh (kestrune-sim --replay SEED --steps $steps --trace replays one)"
"$sim" --seeds 200 --first "$fresh" --steps "$steps" --jobs "$jobs"

KESTRUNE_SIM_JOBS=$jobs tests/sim/planted_faults.sh "$fixed_seeds" "$steps"
