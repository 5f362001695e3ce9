#!/usr/bin/env bash
# The embedded interface's suite: production build, its check against the content-security
# policy, the Vitest unit tests and the browser tests in Debian's Chromium.
# Ends with "N passed, N failed" (both runners together).
set -uo pipefail
ui=$(cd "$(dirname "$0")/../../ui" && pwd)
cd "$ui"
passed=0; failed=0; status=0
report=$(mktemp)
# What the tests run (Vitest, Chromium: its crash reports, dconf's files) gets a home of its own,
# removed at the end; npm and the build keep the user's, whose cache and settings they need.
tests_home=$(mktemp -d)
trap 'rm -f "$report"; rm -rf "$tests_home"' EXIT
in_tests_home() {
  env HOME="$tests_home" XDG_CONFIG_HOME="$tests_home/.config" XDG_DATA_HOME="$tests_home/.local/share" \
    XDG_STATE_HOME="$tests_home/.local/state" XDG_CACHE_HOME="$tests_home/.cache" "$@"
}

[ -d node_modules ] || npm ci --no-audit --no-fund --loglevel=error || { echo "0 passed, 1 failed"; exit 1; }

echo "== ui: production build"
if ! npx vite build; then
  echo "0 passed, 1 failed"; exit 1
fi
for f in dist/assets/index.js dist/assets/index.css; do
  printf '%s: %s bytes, %s after Brotli\n' "$f" "$(wc -c <"$f")" "$(brotli -c -q 11 "$f" | wc -c)"
done

vitest_suite() {  # label, test folder
  echo "== ui: $1"
  in_tests_home node_modules/.bin/vitest run "$2" --reporter=default --reporter=json --outputFile="$report"
  local rc=$?
  local counts
  counts=$(node -e 'try { const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")); console.log(r.numPassedTests, r.numFailedTests) } catch { console.log(0, 1) }' "$report")
  passed=$((passed + ${counts% *})); failed=$((failed + ${counts#* }))
  [ "$rc" -eq 0 ] || status=1
}
vitest_suite "build against the content-security policy" tests/csp
vitest_suite "unit tests" tests/unit

echo "== ui: browser tests"
node_major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$node_major" -lt 18 ]; then
  # The playwright-core release in use runs on Node.js 18 (Debian 12's own) and later.
  echo "browser tests skipped: they need Node.js 18 or later, this is $(node --version)"
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ] || status=1
  exit $status
fi
out=$(mktemp)
in_tests_home node tests/browser/run.mjs 2>&1 | tee "$out"
[ "${PIPESTATUS[0]}" -eq 0 ] || status=1
line=$(grep -E '^[0-9]+ passed, [0-9]+ failed' "$out" | tail -n 1)
if [ -n "$line" ]; then
  passed=$((passed + $(echo "$line" | sed -E 's/^([0-9]+) passed.*/\1/')))
  failed=$((failed + $(echo "$line" | sed -E 's/.* ([0-9]+) failed.*/\1/')))
else
  failed=$((failed + 1))
fi
rm -f "$out"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ] || status=1
exit $status
