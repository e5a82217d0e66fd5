#!/usr/bin/env bash
# The dissector: tshark from Debian's packages runs tools/wireshark/kestrune.lua over the tools'
# own captures of a lossy session, over the conformance vectors turned into a capture, and over
# malformed datagrams; the vectors are checked against the library. Without tshark these tests
# skip in the native suite; here its absence is a failure. Reuses build/debug.
set -euo pipefail
cd "$(dirname "$0")/../.."

if ! command -v tshark >/dev/null; then
  if [ "$(id -u)" != 0 ]; then
    echo "tshark is not installed (apt-get install tshark)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  # Capturing is not needed, only reading files: no setuid helper, and no question about it.
  echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
  apt-get install -y -q --no-install-recommends tshark >/dev/null
fi
tshark --version | head -n 1

cmake --preset debug >/dev/null
cmake --build --preset debug >/dev/null
KESTRUNE_REQUIRE_TSHARK=1 ctest --test-dir build/debug --output-on-failure \
  -R '^(DissectorOn|SessionCapture|ConformanceVectors|PcapWriter|DatagramTap)'
