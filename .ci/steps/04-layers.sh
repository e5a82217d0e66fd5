#!/usr/bin/env bash
# The library's layers point down: no include from a lower folder of src/ into a higher one, and
# no system header for sockets, clocks, windows or standard streams outside src/platform/. The
# order is written in .ci/check-layers.sh; the native suite also runs it, with a test of the check.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash .ci/check-layers.sh src
