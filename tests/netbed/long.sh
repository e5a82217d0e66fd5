#!/usr/bin/env bash
# The long form of every scenario of the network test bed, for a release: the steady bad link
# for over two minutes of data both ways, a 45 s partition, a 25 s one-way outage, three rounds
# of every block size at MTU 576. Run as root; about five minutes with the scenarios side by
# side. Keeps every program's output in the folder given (default: a new one under /tmp).
set -euo pipefail
cd "$(dirname "$0")/../.."
logs=${1:-$(mktemp -d /tmp/netbed-long.XXXXXX)}
cmake --preset release >/dev/null
cmake --build --preset release --target kestrune-server kestrune-client >/dev/null
echo "netbed long forms: logs in $logs"
timeout -s TERM 900 python3 tests/netbed/netbed.py --long --jobs 6 --build build/release --logs "$logs"
