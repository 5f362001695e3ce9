#!/usr/bin/env bash
# Configures and builds the probe with two trusted keys of two teams (made for this run) and an
# awkward team text, and checks that the program sees both values unchanged.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
key() { python3 -c 'import base64,os; print(base64.b64encode(b"Ed"+os.urandom(40)).decode())'; }
keys="TEAMA=$(key);TEAMB=$(key)"
team='odd "team" \ name'
cmake -S "$here" -B "$work" -G Ninja "-DTAVIK_TRUSTED_KEYS=$keys" "-DTAVIK_APP_TEAM=$team" >/dev/null
cmake --build "$work" >/dev/null
out=$("$work/probe")
expected=$(printf '%s\n%s' "$keys" "$team")
if [ "$out" != "$expected" ]; then
  echo "probe printed: $out" >&2
  echo "expected:      $expected" >&2
  exit 1
fi
echo "two trusted keys survive configuration"
