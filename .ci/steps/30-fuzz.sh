#!/usr/bin/env bash
# Every libFuzzer target (the fuzz preset: clang with AddressSanitizer, LeakSanitizer and
# UndefinedBehaviorSanitizer) for KESTRUNE_FUZZ_SECONDS (default 60) each, starting from the
# committed corpus and regression inputs. Any crash, leak, time-out or failed check fails the step;
# the input that caused it is kept under build/fuzz/runs/<target>/artifacts.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${KESTRUNE_FUZZ_SECONDS:-60}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz >/dev/null

failed=0
for engine in build/fuzz/fuzz/fuzz_*; do
  name=$(basename "$engine")
  case "$name" in *_replay | fuzz_make_seed_corpus | *.a) continue ;; esac
  [ -x "$engine" ] || continue
  target=${name#fuzz_}
  work=build/fuzz/runs/$target
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  maxLen=2100 # a datagram record of every size the receive step sees, oversized ones included
  [ "$target" = client_commands ] && maxLen=4200 # past the longest line the client takes
  inputs=(fuzz/corpus/"$target")
  [ -d fuzz/regressions/"$target" ] && inputs+=(fuzz/regressions/"$target")
  # New inputs go to the first directory only: the committed ones are read, never changed.
  if "$engine" -max_total_time="$seconds" -max_len="$maxLen" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
      "$work/corpus" "${inputs[@]}" >"$work/log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
    cov=$(grep -E '^#[0-9]+.*(DONE|cov:)' "$work/log" | tail -n 1 | sed -E 's/.*cov: ([0-9]+) ft: ([0-9]+).*/\1 edges, \2 features/')
    echo "fuzz: $target: $runs executions in ${seconds} s, $cov, no finding"
  else
    echo "fuzz: $target: FINDING"
    grep -E 'ERROR|check failed|SUMMARY|Test unit written' "$work/log" | head -n 20
    for artifact in "$work"/artifacts/*; do
      [ -e "$artifact" ] || continue
      echo "  replay with: build/fuzz/fuzz/fuzz_${target}_replay $artifact"
    done
    failed=1
  fi
done
exit "$failed"
