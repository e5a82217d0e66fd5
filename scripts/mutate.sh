#!/usr/bin/env bash
# Mutation testing: plants each fault of tests/mutations/catalogue.toml in a scratch copy of the
# tree and runs the quick suite against it. `scripts/mutate.sh --all`, `--only N`, `--slice K/N`,
# `--check`, `--list`; `--help` for the rest. The working tree is only read.
set -euo pipefail
exec python3 "$(dirname "$0")/mutate.py" "$@"
