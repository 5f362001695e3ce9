#!/usr/bin/env bash
# scripts/run, and scripts/install on a build folder without the application, build what running
# needs and no test program: the targets they ask scripts/build for make the front, the companion
# and the library, and, in this build's own graph, no test or benchmark.
# Usage: run_targets.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir="$1"
build="$2"
fail() { echo "$*"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A checkout whose scripts/install-deps does nothing and whose scripts/build notes what it is asked.
mkdir -p "$work/checkout/scripts" "$work/home"
cp "$source_dir/scripts/run" "$source_dir/scripts/install" "$work/checkout/scripts/"
printf '#!/usr/bin/env bash\nexit 0\n' >"$work/checkout/scripts/install-deps"
cat >"$work/checkout/scripts/build" <<STUB
#!/usr/bin/env bash
printf '%s\n' "\$*" >>"$work/asked"
STUB
# Without a display scripts/run stops after its build; scripts/install stops at installing the
# build that was never made.
env -u DISPLAY -u WAYLAND_DISPLAY bash "$work/checkout/scripts/run" >/dev/null 2>&1 || true
HOME="$work/home" bash "$work/checkout/scripts/install" "$work/prefix" >/dev/null 2>&1 || true

[ -f "$work/asked" ] || fail "neither script asked for a build"
[ "$(wc -l <"$work/asked")" -eq 2 ] || fail "expected one build request from each script: $(cat "$work/asked")"
while read -r config targets; do
  [ "$config" = release ] || fail "a build of the $config configuration was asked for"
  [ -n "$targets" ] || fail "a build of every target (tests and benchmarks among them) was asked for"
  # shellcheck disable=SC2086
  commands=$(ninja -C "$build" -t commands $targets) || fail "unknown targets: $targets"
  for made in "qen-tavik-desktop" "libexec/qen-tavik-desktop-gui" "libqen-tavik-desktop.so"; do
    grep -Eq -- "-o $made( |$)" <<<"$commands" || fail "building $targets does not make $made"
  done
  if grep -Eq -- "-o (tests|bench)/" <<<"$commands"; then
    fail "building $targets makes test or benchmark programs: $(grep -Eo -- "-o (tests|bench)/[^ ]+" <<<"$commands" | sort -u | head -5)"
  fi
  echo "$targets: the application's programs only"
done <"$work/asked"
