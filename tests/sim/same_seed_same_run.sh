#!/usr/bin/env bash
# A seed is the whole run: replayed twice, a seed traces the same run, line for line (and the
# trace is there: a line or more a step).
#   same_seed_same_run.sh KESTRUNE_SIM SEED STEPS
set -euo pipefail
sim=$1 seed=$2 steps=$3
first=$("$sim" --replay "$seed" --steps "$steps" --trace | cksum)
second=$("$sim" --replay "$seed" --steps "$steps" --trace | cksum)
lines=$("$sim" --replay "$seed" --steps "$steps" --trace | wc -l)
[ "$first" = "$second" ] || { echo "seed $seed traced two different runs"; exit 1; }
[ "$lines" -gt "$steps" ] || { echo "seed $seed traced only $lines lines for $steps steps"; exit 1; }
echo "seed $seed: the same $lines lines twice"
