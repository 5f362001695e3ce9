#!/usr/bin/env bash
# The attestation key reaches the program but neither the cache nor the compile commands: given
# on the command line, in the environment, or in a file named by a setting; a later configuration
# without it keeps it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
secret() { python3 -c 'import secrets; print("k-" + secrets.token_hex(16))'; }
check() {  # build dir, expected key
  cmake --build "$1" >/dev/null
  local printed
  printed=$("$1/probe" | sed -n 3p)
  if [ "$printed" != "$2" ]; then
    echo "$1: the program has the key \"$printed\", expected \"$2\"" >&2
    exit 1
  fi
  for f in CMakeCache.txt compile_commands.json build.ninja; do
    if [ -n "$2" ] && grep -qF -- "$2" "$1/$f"; then
      echo "$1: the key is in $f" >&2
      exit 1
    fi
  done
  local mode
  mode=$(stat -c %a "$1/private/attestation_key.cpp")
  if [ "$mode" != 600 ]; then
    echo "$1: the generated source has mode $mode" >&2
    exit 1
  fi
}
flags=(-G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)

key=$(secret)
cmake -S "$here" -B "$work/d" "${flags[@]}" "-DQEN_TAVIK_DESKTOP_ATTESTATION_SECRET=$key" >/dev/null
check "$work/d" "$key"
cmake -S "$here" -B "$work/d" "${flags[@]}" >/dev/null  # configured again without it
check "$work/d" "$key"

key=$(secret)
QEN_TAVIK_DESKTOP_ATTESTATION_SECRET=$key cmake -S "$here" -B "$work/e" "${flags[@]}" >/dev/null
check "$work/e" "$key"

key=$(secret)
printf '%s\n' "$key" >"$work/key-file"
cmake -S "$here" -B "$work/f" "${flags[@]}" "-DQEN_TAVIK_DESKTOP_ATTESTATION_SECRET_FILE=$work/key-file" >/dev/null
check "$work/f" "$key"
key=$(secret)
printf '%s\n' "$key" >"$work/key-file"  # a changed file configures again by itself
check "$work/f" "$key"

cmake -S "$here" -B "$work/n" "${flags[@]}" >/dev/null
check "$work/n" ""
echo "the attestation key stays out of the cache and the compile commands"
