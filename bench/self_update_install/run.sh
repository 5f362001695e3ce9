#!/usr/bin/env bash
# Runs the self-update install benchmark of a release build:
# bench/self_update_install/run.sh [build dir] [archive MiB]
set -euo pipefail
build=${1:-build}
mib=${2:-150}
cmake --build "$build" --target self_update_install_bench -j "${TAVIK_JOBS:-2}" >/dev/null
"$build/bench/self_update_install/self_update_install_bench" "$mib"
