#!/usr/bin/env bash
# Plants known faults in a scratch copy of the tree, one at a time (among them the lost
# acknowledgement that once stalled the soak's server, and two of the server engine's), and
# shows that the simulator's fixed set of seeds finds each one, that the failing seed replays to
# the same failure, and what the shrinker makes of it. Nothing is planted in the tree itself.
#
#   tests/sim/planted_faults.sh [SEEDS [STEPS]]     (defaults: the CI step's fixed set)
#
# KESTRUNE_SIM_JOBS sets the worker processes (default 2). Exits 1 when a planted fault goes
# unfound, or when a fault no longer applies because the code it changes has moved: each edit
# must find its text exactly once.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seeds=${1:-1000}
steps=${2:-20000}
jobs=${KESTRUNE_SIM_JOBS:-2}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
(
  cd "$root"
  git ls-files -co --exclude-standard | while IFS= read -r f; do
    [ -f "$f" ] && printf '%s\n' "$f"
  done | tar cf - -T -
) | tar xf - -C "$scratch"

build=$scratch/build
cmake -S "$scratch" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_BUILD_EXAMPLES=OFF \
  -DKESTRUNE_BUILD_FUZZ=OFF -DKESTRUNE_BUILD_BENCH=OFF >/dev/null
sim=$build/tests/kestrune-sim

# replace FILE OLD NEW: OLD must occur exactly once.
replace() {
  local file=$scratch/$1 old=$2 new=$3 text
  text=$(<"$file")
  local rest=${text#*"$old"}
  if [ "$rest" = "$text" ] || [ "${rest#*"$old"}" != "$rest" ]; then
    echo "planted fault does not apply: the text to change is not in $1 exactly once" >&2
    return 1
  fi
  printf '%s\n' "${text/"$old"/"$new"}" >"$file"
}

missed=0
plant() {
  local name=$1 file=$2 old=$3 new=$4
  cp "$scratch/$file" "$scratch/$file.orig"
  replace "$file" "$old" "$new" || { missed=1; return; }
  cmake --build "$build" --target kestrune-sim -j "$jobs" >/dev/null
  local out
  out=$("$sim" --seeds "$seeds" --steps "$steps" --jobs "$jobs" --stop-at-first || true)
  local first seed kind
  first=$(printf '%s\n' "$out" | grep -m1 -E '^seed [0-9]+: FAILED' || true)
  if [ -z "$first" ]; then
    echo "planted $name: NOT FOUND by seeds 1..$seeds"
    missed=1
  else
    seed=$(printf '%s\n' "$first" | sed -E 's/^seed ([0-9]+):.*/\1/')
    kind=$(printf '%s\n' "$first" | sed -E 's/^seed [0-9]+: FAILED ([a-z-]+) .*/\1/')
    echo "planted $name: found by seed $seed: ${first#*FAILED }"
    local again
    again=$("$sim" --replay "$seed" --steps "$steps" || true)
    if printf '%s\n' "$again" | grep -q "FAILED $kind "; then
      echo "  replays: kestrune-sim --replay $seed --steps $steps"
    else
      echo "  seed $seed does NOT replay to the same failure"
      missed=1
    fi
    { "$sim" --shrink "$seed" --steps "$steps" || true; } | grep -A1 -E '^shrunk' | sed 's/^/  /'

  fi
  mv "$scratch/$file.orig" "$scratch/$file"
  touch "$scratch/$file" # newer than the planted build, so the next build takes it
}

plant "window bound off by one" src/transport/receive_window.cpp \
  $'    if (s >= base + kSize) return false;' \
  $'    if (s + 1 >= base + kSize) return false;'
plant "acknowledgement of server data skipped" src/transport/server_session.cpp \
  $'deliverData(block, length, code1, code2);\n    sendAck(seq);' \
  $'deliverData(block, length, code1, code2);\n    (void)seq;'
plant "resend not counted" src/transport/udp_session.cpp \
  $'        ++packet->retryCount;\n' \
  ''
plant "session id not checked" src/transport/udp_session.cpp \
  'if (header.sessionId != sessionId) {' \
  'if (false) {'
plant "copies of accepted packets not acknowledged again" src/transport/server_session.cpp \
  'receivedBefore(header.seq)) sendAck(header.seq);' \
  'receivedBefore(header.seq)) {}'
# Two of the server engine's: a held-back copy of an earlier login taken as a login (the session
# the client has left comes back), and a session whose login reply was given up after it handled
# data not remembered as ended (a copy of its login starts it afresh: the packets handled so far
# are forgotten, and echoed again).
plant "ended sessions not remembered" src/server/server_engine.cpp \
  'if (endedHere(from, header.sessionId)) {' \
  'if (false) {'
plant "a given-up session that handled data is started afresh" src/server/server_engine.cpp \
  'end(client, EndReason::GivenUp, client.tookData);' \
  'end(client, EndReason::GivenUp, false);'
exit "$missed"
