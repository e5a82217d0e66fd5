#!/usr/bin/env bash
# The 32-bit Windows DLL and the whole suite under Wine.
set -euo pipefail
exec bash "$(dirname "$0")/../wine.sh"
