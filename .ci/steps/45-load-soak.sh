#!/usr/bin/env bash
# kestrune-load against the library's server (kestrune-echo-server: kestrune/server.h with an echo
# handler, served by kestrune_server_run on two threads) through a lossy network (10% loss, 5%
# duplication each way): 200 clients for 60 s, every echo checked byte for byte, none may be
# wrong or come twice.
# Then the server's memory after the clients have left: a second, shorter round must not leave
# it holding more than after the first (sessions and pending packets back to 0 both times, and
# the resident size within a slack of 1 MB, the allocator's high-water marks). Idle sessions
# expire after 25 s here: longer than the clients' 10-second resends, so none is dropped early.
set -euo pipefail
cd "$(dirname "$0")/../.."

cmake --preset debug >/dev/null
cmake --build --preset debug --target kestrune-echo-server kestrune-load >/dev/null

bin=build/debug/tools
work=$(mktemp -d)
. scripts/server-on-port0.sh
trap 'stop_server; cp "$work/server.log" build/load-soak-server.log 2>/dev/null; rm -rf "$work"' EXIT

start_server build/debug/examples/kestrune-echo-server "$work/server.log" --threads 2 --stats-s 1 \
  --idle-s 25 --loss 0.1 --dup 0.05 --seed 20240611
port=$server_port

# The server's last stats line once its sessions have all gone (logged out or expired).
settled_stats() {
  for _ in $(seq 450); do
    local line
    line=$(grep '^stats ' "$work/server.log" | tail -1)
    case "$line" in *" sessions=0 pending=0 "*) echo "$line"; return 0 ;; esac
    sleep 0.1
  done
  echo "the server kept sessions after its clients left: $(grep '^stats ' "$work/server.log" | tail -1)"
  return 1
}
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$server_pid/status"; }

round() {
  local name=$1 seconds=$2
  timeout $((seconds + 60)) "$bin/kestrune-load" --clients 200 --rate 10 --duration "$seconds" \
    --drain-s 22 --seed 7 --port "$port" >"$work/$name.log" 2>&1 || {
    cat "$work/$name.log"
    echo "kestrune-load failed ($name)"
    return 1
  }
  grep -E '^(kestrune-load|summary|result)' "$work/$name.log"
}

round first 60
first_stats=$(settled_stats) || { echo "$first_stats"; exit 1; }
sleep 1.5 # one more stats line: the first one after the last session went may still be settling
first_rss=$(rss_kb)
echo "after the first round:  $first_stats (VmRSS $first_rss kB)"

round second 20
second_stats=$(settled_stats) || { echo "$second_stats"; exit 1; }
sleep 1.5
second_rss=$(rss_kb)
echo "after the second round: $second_stats (VmRSS $second_rss kB)"

slack=1024
if [ "$second_rss" -gt $((first_rss + slack)) ]; then
  echo "the server's memory grew by $((second_rss - first_rss)) kB after its clients left (more than $slack kB)"
  exit 1
fi
echo "server memory flat after the clients left: $first_rss kB, then $second_rss kB"
