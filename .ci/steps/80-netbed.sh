#!/usr/bin/env bash
# The real kestrune-client and kestrune-server on two hosts of the network test bed
# (tests/netbed/): the short form of every scenario, at once, each on a bed of its own. Needs
# root (network namespaces); installs iproute2, ping, nftables and vde2 when they are missing.
# Afterwards no bed, namespace or bed process may be left.
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ "$(id -u)" != 0 ]; then
  echo "netbed: skipped (needs root for network namespaces)"
  exit 0
fi
command -v python3 >/dev/null || { apt-get update -qq; apt-get install -y -qq python3 >/dev/null; }
bash tests/netbed/bed.sh need

cmake --preset debug >/dev/null
cmake --build --preset debug --target kestrune-server kestrune-client >/dev/null

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
status=0
timeout -s TERM 290 python3 tests/netbed/netbed.py --jobs 6 --logs "$logs" || status=$?
if [ "$status" != 0 ]; then
  for log in "$logs"/*.log; do
    [ -e "$log" ] || continue
    echo "---- last lines of $(basename "$log")"
    tail -n 25 "$log"
  done
fi
left=$(ip netns list | grep -c '^nb-' || true)
if [ "$left" != 0 ] || [ -n "$(ls -A /run/kestrune-netbed 2>/dev/null)" ]; then
  echo "netbed: beds left behind: $(ip netns list | grep '^nb-' | tr '\n' ' ')"
  exit 1
fi
exit "$status"
