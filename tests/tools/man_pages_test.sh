#!/usr/bin/env bash
# Each tool's manual page names every option that its --help lists, so that a new option cannot
# reach the tool without its page.
#
#   man_pages_test.sh TOOL PAGE
set -euo pipefail
tool=$1
page=$2
missing=0
options=$("$tool" --help | grep -oE -- '--[a-z][a-z0-9-]*' | sort -u)
[ -n "$options" ] || { echo "$tool --help lists no options" >&2; exit 1; }
for option in $options; do
  # troff writes each hyphen of an option as \-
  escaped=${option//-/\\-}
  if ! grep -qF -- "$escaped" "$page"; then
    echo "$(basename "$page") does not describe $option" >&2
    missing=1
  fi
done
exit "$missing"
