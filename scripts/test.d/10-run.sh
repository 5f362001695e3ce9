#!/usr/bin/env bash
# The README's run command as a user runs it on a fresh machine: scripts/run itself, its build step
# included, for a user with a home of their own and no Core installed, so that it starts the
# application against the demo Core; on a display and a session bus of its own. Cases:
#   builds nothing: after scripts/test's release build, scripts/run's build step has nothing to do
#     (the two commands share build/ with the same settings, so switching between them never
#     compiles it again);
#   shows its window: the application it starts opens its main window, ends cleanly on SIGTERM,
#     and the demo Core's daemon it started is stopped with no process left behind;
#   reaches the dashboard after an agent's action: one hook event through the hook proxy, which
#     the demo Core's daemon answers and keeps a receipt of in its own words ("allow"), then a
#     second start whose window opens the dashboard (its navigation probe says so) rather than
#     ending on the recovery screen (the interface records that outcome in the diagnostic log).
# A build step that fails (a source that does not compile as scripts/run builds it) fails both.
# Ends with "N passed, N failed".
# Usage: 10-run.sh (the inner run, under the private bus and display, is 10-run.sh --on-display ROOT)
set -uo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
title="QEN Tavik"
cap=${TAVIK_RUN_TEST_CAP:-300}  # seconds for the build step and the window: only keeps a broken run from hanging

if [ "${1:-}" != "--on-display" ]; then
  root=$(mktemp -d)
  trap 'rm -rf "$root" 2>/dev/null' EXIT
  echo "== run: scripts/run on a display and session bus of its own"
  dbus-run-session --config-file="$here/tests/gui/session-bus.conf" -- \
    xvfb-run -a -s "-screen 0 1280x900x24" bash "$0" --on-display "$root"
  rc=$?
  passed=0; failed=0
  while read -r outcome case; do
    echo "$outcome: $case"
    if [ "$outcome" = ok ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
  done < <(cat "$root/outcomes" 2>/dev/null)
  # A run that ended before it could say how its cases went counts as one failure.
  [ "$rc" -eq 0 ] || [ "$failed" -gt 0 ] || failed=$((failed + 1))
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit
fi

root=$2
outcome() { echo "$1 $2" >>"$root/outcomes"; }
home="$root/home"
mkdir -p "$home" "$root/data" "$root/config" "$root/cache" "$root/run"
chmod 0700 "$root/run"
# What a fresh login has: no Core on the PATH or in ~/.local/bin, none managed, no override; the
# build's own settings (TAVIK_JOBS, and TAVIK_UNITY for a developer who builds file by file) pass.
user_env=(env -i "HOME=$home" "PATH=/usr/local/bin:/usr/bin:/bin" "LANG=${LANG:-C.UTF-8}"
  "XDG_DATA_HOME=$root/data" "XDG_CONFIG_HOME=$root/config" "XDG_CACHE_HOME=$root/cache" "XDG_RUNTIME_DIR=$root/run"
  "DISPLAY=$DISPLAY" "XAUTHORITY=${XAUTHORITY:-}" "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS")
for name in TAVIK_JOBS TAVIK_UNITY; do
  [ -z "${!name+x}" ] || user_env+=("$name=${!name}")
done
log="$root/run.log"
"${user_env[@]}" bash "$here/scripts/run" >"$log" 2>&1 &
app=$!

show_log() { echo "-- scripts/run's output (last lines):"; tail -n 40 "$log"; }
window_shown() { xwininfo -name "$title" 2>/dev/null | grep -q IsViewable; }
# The demo Core the run starts, and the home it keeps its daemon and receipts in.
core_home="$home/.qen-tavik"
demo="$here/tests/fixtures/demo-core/qen-tavik"
demo_daemons() { pgrep -f -- "daemon --tavik-home $core_home" || true; }

shown=0
for _ in $(seq $((cap * 5))); do
  if window_shown; then shown=1; break; fi
  kill -0 "$app" 2>/dev/null || break
  sleep 0.2
done
# The build step's own lines: ninja says when it had nothing to do.
if grep -q "ninja: no work to do" "$log"; then
  outcome ok "scripts/run builds nothing after the release build"
else
  echo "scripts/run's build step did work (or failed):"
  grep -E '^\[[0-9]+/[0-9]+\]|FAILED|error' "$log" | head -n 20
  outcome FAILED "scripts/run builds nothing after the release build"
fi

ended=""
if [ "$shown" -eq 1 ]; then
  grep -q "using the demo Core" "$log" || { echo "scripts/run did not choose the demo Core"; shown=0; }
  kill -TERM "$app"
  for _ in $(seq 300); do
    kill -0 "$app" 2>/dev/null || break
    sleep 0.2
  done
  if kill -0 "$app" 2>/dev/null; then
    echo "the application did not end within 60 s of SIGTERM"
    kill -KILL "$app"
  else
    wait "$app"; ended=$?
  fi
else
  if kill -0 "$app" 2>/dev/null; then
    echo "no window titled \"$title\" within $cap s"
    kill -KILL "$app"
  else
    wait "$app"; echo "scripts/run ended (status $?) before a window showed"
  fi
fi
wait "$app" 2>/dev/null

# One agent action through the hook proxy, then a second start: its window opens the dashboard.
# The daemon outlives the first start by design; "daemon ensure" makes sure it runs, as it does
# whenever an agent's hook fires.
outcome_log="$root/data/org.qen.tavik.desktop/logs/desktop-startup.jsonl"
receipt_allowed() {
  python3 - "$core_home/demo-receipts.json" <<'PY'
import json, sys
try:
    receipts = json.load(open(sys.argv[1]))
except (OSError, ValueError):
    sys.exit(1)
sys.exit(0 if any(r.get("decision") == "allow" for r in receipts) else 1)
PY
}
recovery_events() { grep -c '"event":"startup_outcome"' "$outcome_log" 2>/dev/null || true; }
reached=""
if [ "$shown" -eq 1 ] && "${user_env[@]}" "$demo" daemon ensure >/dev/null 2>&1; then
  config=$(printf '{"python_executable":"/usr/bin/python3","package_root":"/opt/tavik","tavik_home":"%s","cli_args":["tavik","hook","--tavik-home","%s","--harness","pi","--json"],"harness":"pi","timeout_seconds":10,"frozen_launcher":true}' "$core_home" "$core_home")
  printf '{"hook_event_name":"PreToolUse","tool_name":"bash","tool_input":{"command":"ls"}}' |
    "${user_env[@]}" "$here/build/qen-tavik-desktop" __tavik-hook-proxy "$config" >"$root/hook.out" 2>&1
  if receipt_allowed; then
    before=$(recovery_events)
    log2="$root/run-after-hook.log"
    "${user_env[@]}" "QEN_TAVIK_DESKTOP_E2E_NAVIGATION_STATUS=1" bash "$here/scripts/run" >"$log2" 2>&1 &
    app2=$!
    for _ in $(seq $((cap * 5))); do
      if grep -q "QEN_TAVIK_DESKTOP_E2E_NAVIGATION_STATUS=canonical-loopback" "$log2"; then reached=yes; break; fi
      if grep -q "QEN_TAVIK_DESKTOP_E2E_NAVIGATION_STATUS=failed" "$log2"; then reached=no; break; fi
      if [ "$(recovery_events)" != "${before:-0}" ]; then reached=no; break; fi
      kill -0 "$app2" 2>/dev/null || break
      sleep 0.2
    done
    [ "$reached" = no ] && grep '"event":"startup_outcome"' "$outcome_log" | tail -n 1
    kill -TERM "$app2" 2>/dev/null
    for _ in $(seq 300); do kill -0 "$app2" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$app2" 2>/dev/null
    wait "$app2" 2>/dev/null
  else
    echo "the demo Core kept no receipt that says \"allow\" after the hook event; the proxy said:"
    cat "$root/hook.out"
  fi
fi
if [ "$reached" = yes ]; then
  outcome ok "scripts/run reaches the dashboard after an agent's action through the hook proxy"
else
  [ -z "${log2:-}" ] || { echo "-- the second start's output (last lines):"; tail -n 40 "$log2"; }
  outcome FAILED "scripts/run reaches the dashboard after an agent's action through the hook proxy"
fi

# The Core daemon outlives the application by design; the user's own stop command ends it.
"${user_env[@]}" "$demo" daemon stop --json >/dev/null 2>&1
left=""
for _ in $(seq 50); do
  left=$(demo_daemons)
  [ -n "$left" ] || break
  sleep 0.2
done
if [ -n "$left" ]; then
  echo "a demo Core daemon is still running: $left"
  kill -KILL $left 2>/dev/null
fi

if [ "$shown" -eq 1 ] && [ "$ended" = 0 ] && [ -z "$left" ]; then
  outcome ok "scripts/run shows the window against the demo Core and ends cleanly"
else
  [ -z "$ended" ] || [ "$ended" = 0 ] || echo "the application ended with status $ended"
  show_log
  outcome FAILED "scripts/run shows the window against the demo Core and ends cleanly"
fi
exit 0
