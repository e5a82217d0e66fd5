#!/usr/bin/env bash
# The 64-bit Windows DLL and the whole suite under Wine's 64-bit loader.
set -euo pipefail
exec bash "$(dirname "$0")/../wine.sh" 64
