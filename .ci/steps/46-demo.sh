#!/usr/bin/env bash
# The README's first command: scripts/demo.sh ends well, reads in order (each section's heading
# comes before the events it causes, and the next heading after them), and ends with a load
# run's summary and "result ok".
set -euo pipefail
cd "$(dirname "$0")/../.."

out=$(mktemp)
trap 'rm -f "$out"' EXIT
if ! scripts/demo.sh >"$out" 2>&1; then
  cat "$out"
  echo "demo: scripts/demo.sh failed"
  exit 1
fi

# The first line matching each pattern, in the order the demo must show them.
order=(
  '^# The server: '                '    server \| listening 127\.0\.0\.1:'
  '^# The client logs in '         '    client \| login-reply 0$'
  '^# Four data blocks'            '    you    > send 1 1 hello, server$'
  '^# Waiting for every echo'      '    you    > wait data 4 15000$'
  '^# A keep-alive'                '    client \| netcut no$'
  '^# What happened'               '    the client ended well'
  '^# A short load run'            '    load   \| summary: clients 20 logged-in 20 '
  '    load   \| result ok$'
)
last=0
for pattern in "${order[@]}"; do
  at=$(grep -nE -m1 -- "$pattern" "$out" | cut -d: -f1 || true)
  if [ -z "$at" ] || [ "$at" -le "$last" ]; then
    cat "$out"
    echo "demo: '$pattern' is ${at:+at line $at, }not after line $last"
    exit 1
  fi
  last=$at
done
# Nothing of the first session after the heading of the load run.
load_heading=$(grep -n -m1 '^# A short load run' "$out" | cut -d: -f1)
if tail -n +"$load_heading" "$out" | grep -qE '^    (client|server) \|'; then
  cat "$out"
  echo "demo: the session's events run into the load run"
  exit 1
fi
echo "demo: ends well, in order, with the load run's summary"
