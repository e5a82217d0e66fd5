#!/usr/bin/env bash
# The long form of every scenario of the network test bed, for a release: the steady bad link
# for over two minutes of data both ways, a 45 s partition, a 25 s one-way outage, three rounds
# of every block size at MTU 576; the first three again with Kestrune.dll under Wine (one at a
# time, beside the others). Run as root (after .ci/wine.sh has installed mingw-w64 and Wine);
# about six minutes. Keeps every program's output in the folder given (default: a new one under /tmp).
set -euo pipefail
cd "$(dirname "$0")/../.."
logs=${1:-$(mktemp -d /tmp/netbed-long.XXXXXX)}
cmake --preset release >/dev/null
cmake --build --preset release --target kestrune-server kestrune-client >/dev/null
cmake --preset mingw32 >/dev/null
cmake --build --preset mingw32 --target win32_bed_host >/dev/null
echo "netbed long forms: logs in $logs"
timeout -s TERM 1200 python3 tests/netbed/netbed.py --long --build build/release --logs "$logs" \
  --dll build/mingw32/tests/win32_bed_host.exe --wine-prefix build/netbed-wine-prefix
