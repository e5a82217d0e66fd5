#!/usr/bin/env bash
# Builds the wheel of the Python package with the given shared library bundled in it, offline
# and without build isolation (setuptools and wheel come from the system):
#
#   python/build_wheel.sh path/to/libkestrune.so OUTPUT_DIR
#
# The package is copied to a temporary folder first, so the source tree stays without a copy of
# the library. Prints the wheel's path.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
library=$1
output=$(mkdir -p "$2" && cd "$2" && pwd)
python=${PYTHON:-/usr/bin/python3}

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp -r "$here/kestrune" "$here/pyproject.toml" "$here/setup.py" "$here/README.md" "$stage/"
cp -L "$here/LICENSE" "$stage/LICENSE" # a link to the repository's: the file itself goes in
find "$stage" -name __pycache__ -prune -exec rm -rf {} +
cp -L "$library" "$stage/kestrune/$(basename "$library" | sed 's/\.so\..*$/.so/')"

cd "$stage"
name=$("$python" -c 'import sys
from setuptools import build_meta
print(build_meta.build_wheel(sys.argv[1]))' "$output" 2>"$stage/build.log" | tail -n 1) || {
  cat "$stage/build.log" >&2
  exit 1
}
echo "$output/$name"
