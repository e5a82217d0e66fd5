#!/usr/bin/env bash
# What the Wireshark dissector costs tshark: a capture of about 70,000 datagrams (kestrune-load's
# clients against kestrune-server --pcap), read by tshark without the dissector and with it, in
# the summary form (one line a packet) and with every tree shown (-V). For each run it prints the
# processor time (user + system, the median of three) and the peak memory, and the ratios to the
# run without the dissector. The dissector's goal: at most 3x the time and 2x the memory in the
# summary form. Usage: bench/dissector_cost.sh [CLIENTS [RATE [SECONDS]]]
set -euo pipefail
cd "$(dirname "$0")/.."
clients=${1:-100}
rate=${2:-20}
seconds=${3:-12}

command -v tshark >/dev/null || { echo "dissector_cost.sh: needs tshark" >&2; exit 1; }
cmake --preset release >/dev/null
cmake --build --preset release --target kestrune-server kestrune-load >/dev/null

work=$(mktemp -d)
. scripts/server-on-port0.sh
trap 'stop_server; rm -rf "$work"' EXIT
start_server build/release/tools/kestrune-server "$work/server.log" --quiet --pcap "$work/capture.pcap"
build/release/tools/kestrune-load --clients "$clients" --rate "$rate" --duration "$seconds" \
  --size 300 --seed 7 --port "$server_port" | grep -E '^(summary|result)'
stop_server
packets=$(tshark -r "$work/capture.pcap" 2>/dev/null | wc -l)
echo "capture: $packets datagrams"

# One run: "seconds kilobytes" (processor time, peak resident size).
run() { /usr/bin/time -f '%U %S %M' tshark -n -r "$work/capture.pcap" "$@" 2>&1 >/dev/null |
          awk 'NF == 3 && $1 ~ /^[0-9.]+$/ { printf "%.2f %d\n", $1 + $2, $3 }'; }
median() {
  local runs=()
  for _ in 1 2 3; do runs+=("$(run "$@")"); done
  printf '%s\n' "${runs[@]}" | sort -n | sed -n 2p
}
dissector=(-X "lua_script:$PWD/tools/wireshark/kestrune.lua")
read -r base_s base_kb < <(median)
printf '%-28s %7.2f s %8d KB\n' "tshark alone" "$base_s" "$base_kb"
for form in summary tree; do
  extra=()
  [ "$form" = tree ] && extra=(-V)
  read -r s kb < <(median "${dissector[@]}" "${extra[@]}")
  printf '%-28s %7.2f s %8d KB   %.2fx time %.2fx memory\n' "with the dissector ($form)" \
    "$s" "$kb" "$(echo "$s / $base_s" | bc -l)" "$(echo "$kb / $base_kb" | bc -l)"
done
