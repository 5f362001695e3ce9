#!/usr/bin/env bash
# Runs the start-up benchmark of a release build on a private display:
# bench/startup/run.sh [build dir] [runs] [idle seconds before the memory is read]
# (7 runs and 20 s by default). TAVIK_BENCH_APP=<another build>/qen-tavik-desktop measures that
# build's application against the same bare windows and Core, for a before-and-after.
set -euo pipefail
build=${1:-build}
runs=${2:-7}
idle=${3:-20}
cmake --build "$build" --target startup_bench -j "${TAVIK_JOBS:-2}" >/dev/null
if [ -n "${DISPLAY:-}" ]; then
  "$build/bench/startup/startup_bench" "$runs" "$idle"
else
  dbus-run-session -- xvfb-run -a -s "-screen 0 1280x900x24" "$build/bench/startup/startup_bench" "$runs" "$idle"
fi
