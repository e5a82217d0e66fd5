#!/usr/bin/env bash
# The servers' figures in one run, on the release build: datagrams a second with 0, 10,000 and
# 70,000 idle sessions against a plain UDP echo loop, the library's server (keep-alives, data
# echoes on 1 and 4 threads, bytes per idle session) (Google Benchmark, three repetitions), then
# kestrune-load with 1,000 clients for 30 s against kestrune-server and against the library's
# kestrune-echo-server: every echo checked, the echo latency reported. Usage: bench/server_load.sh [CLIENTS [SECONDS]]
set -euo pipefail
cd "$(dirname "$0")/.."
clients=${1:-1000}
seconds=${2:-30}

cmake --preset release >/dev/null
cmake --build --preset release --target kestrune_bench kestrune-server kestrune-echo-server kestrune-load >/dev/null

build/release/bench/kestrune_bench --benchmark_filter='BM_Server|BM_Library|BM_PlainUdpEcho' \
  --benchmark_repetitions=3 --benchmark_report_aggregates_only=true

work=$(mktemp -d)
. scripts/server-on-port0.sh
trap 'stop_server; rm -rf "$work"' EXIT
start_server build/release/tools/kestrune-server "$work/server.log" --quiet --stats-s 10
port=$server_port
build/release/tools/kestrune-load --clients "$clients" --rate 10 --duration "$seconds" --ramp-s 2 \
  --port "$port" | grep -E '^(kestrune-load|t (10|20|30) s|summary|result)'
grep '^stats ' "$work/server.log" | tail -1
stop_server

# The same clients against the library's server (kestrune/server.h) on one thread.
start_server build/release/examples/kestrune-echo-server "$work/library.log" --threads 1 --stats-s 10
build/release/tools/kestrune-load --clients "$clients" --rate 10 --duration "$seconds" --ramp-s 2 \
  --port "$server_port" | grep -E '^(kestrune-load|t (10|20|30) s|summary|result)'
grep '^stats ' "$work/library.log" | tail -1
