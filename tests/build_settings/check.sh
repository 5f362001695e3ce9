#!/usr/bin/env bash
# Configures and builds the probe with two trusted keys of two teams (made for this run) and an
# awkward team text, and checks that the program sees both values unchanged; then checks that
# every malformed entry stops the configuration with a message naming it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
key() { python3 -c 'import base64,os; print(base64.b64encode(b"Ed"+os.urandom(40)).decode())'; }
keys="TEAMA=$(key);TEAMB=$(key)"
team='odd "team" \ name'
cmake -S "$here" -B "$work/ok" -G Ninja "-DTAVIK_TRUSTED_KEYS=$keys" "-DTAVIK_APP_TEAM=$team" >/dev/null
cmake --build "$work/ok" >/dev/null
out=$("$work/ok/probe")
expected=$(printf '%s\n%s\n' "$keys" "$team")
if [ "$out" != "$expected" ]; then
  echo "probe printed: $out" >&2
  echo "expected:      $expected" >&2
  exit 1
fi
echo "two trusted keys survive configuration"

good=$(key)
short=${good:0:55}
bad_entries=("TEAMA" "=$good" " =$good" "TEAMA=" "TEAMA=$short" "TEAMA=${good}A" "TEAMA=$(python3 -c 'import base64,os; print(base64.b64encode(b"Xd"+os.urandom(40)).decode())')")
n=0
for bad in "${bad_entries[@]}"; do
  n=$((n + 1))
  if cmake -S "$here" -B "$work/bad$n" -G Ninja "-DTAVIK_TRUSTED_KEYS=TEAMB=$good;$bad;" >"$work/log" 2>&1; then
    echo "a malformed entry was accepted: $bad" >&2
    exit 1
  fi
  if ! grep -q "TAVIK_TRUSTED_KEYS entry 2" "$work/log"; then
    echo "no message names the malformed entry $bad:" >&2
    cat "$work/log" >&2
    exit 1
  fi
done
echo "malformed trusted keys stop the configuration"
