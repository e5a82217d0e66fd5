#!/usr/bin/env bash
# A slice of the mutation catalogue (tests/mutations/catalogue.toml), chosen by the commit: every
# twelfth entry, starting from the commit's number modulo 12, so that twelve commits in a row cover
# the whole catalogue (about four minutes on two cores). It fails on an entry the quick suite does not catch (unless the entry is marked
# equivalent), on an entry whose text is no longer in its file exactly once (the whole catalogue
# is checked for that on every run), and if the runner leaves any trace in the working tree.
# The whole catalogue, with one command: scripts/mutate.sh --all.
set -euo pipefail
cd "$(dirname "$0")/../.."

need=()
command -v python3 >/dev/null || need+=(python3)
command -v ninja >/dev/null || need+=(ninja-build) # incremental builds; make works too, slower
if ((${#need[@]} > 0)) && [ "$(id -u)" = 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${need[@]}" >/dev/null
fi

slices=${KESTRUNE_MUTATION_SLICES:-12}
commit=$(git rev-parse HEAD)
slice=${KESTRUNE_MUTATION_SLICE:-$((16#${commit:0:7} % slices))}

tree_state() {
  git status --porcelain=v1 --untracked-files=all
  git diff HEAD | sha1sum
}
before=$(tree_state)
status=0
scripts/mutate.sh --slice "$slice/$slices" || status=$?
after=$(tree_state)
if [ "$before" != "$after" ]; then
  echo "mutation: the runner changed the working tree:"
  diff <(echo "$before") <(echo "$after") || true
  exit 1
fi
echo "mutation: slice $slice/$slices of commit ${commit:0:7}; the working tree is as it was"
exit "$status"
