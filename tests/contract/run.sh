#!/usr/bin/env bash
# The native side's records against the interface's validators: the generator's records (every
# document, every path) go to the interface's own checks, run by Node.js as the interface's suite
# finds it (node on the PATH). Fails when any record is refused or a path brought none.
# Usage: run.sh GENERATOR RECORDS_JS [SEED [MIXES]]
set -euo pipefail
generator=$1 records=$2 seed=${3:-46} mixes=${4:-300}
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v node >/dev/null 2>&1; then
  echo "node is not on the PATH: scripts/install-deps installs Node.js" >&2
  exit 1
fi
echo "documents: seed $seed, $mixes random mixes besides one case per value class"
"$generator" "$seed" "$mixes" | node "$here/check_records.mjs" "$records" bootstrap status repair update not_found
