#!/usr/bin/env bash
# The real kestrune-client and kestrune-server on two hosts of the network test bed
# (tests/netbed/): the short form of every scenario, at once, each on a bed of its own, and the
# first three again with Kestrune.dll in the bed's Windows host under Wine. Needs root (network
# namespaces); installs iproute2, ping, nftables, vde2, mingw-w64 and Wine when missing.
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

# The Windows host with Kestrune.dll, under Wine, as .ci/wine.sh builds it.
wine_packages=(g++-mingw-w64-i686 wine wine32:i386)
missing=()
for package in "${wine_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if ((${#missing[@]} > 0)); then
  echo "netbed: installing ${missing[*]}"
  dpkg --add-architecture i386
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
cmake --preset mingw32 >/dev/null
cmake --build --preset mingw32 --target win32_bed_host >/dev/null

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
status=0
timeout -s TERM 290 python3 tests/netbed/netbed.py --logs "$logs" \
  --dll build/mingw32/tests/win32_bed_host.exe --wine-prefix build/netbed-wine-prefix || status=$?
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
