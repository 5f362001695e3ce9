#!/usr/bin/env bash
# The front, qen-tavik-desktop, is linked statically as a position-independent executable: no
# program interpreter and no NEEDED entry at all, so a hook exchange starts without the loader. The
# desktop companion beside it links the desktop library, which links GTK and WebKit, and finds that
# library through its run path, so the application directory works wherever it is put.
set -euo pipefail
build="$1"
exe="$build/qen-tavik-desktop"
fail() { echo "$*"; exit 1; }

needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort; }

[ -z "$(needed "$exe")" ] || fail "the front needs shared libraries: $(echo $(needed "$exe"))"
readelf -l "$exe" | grep -q 'INTERP' && fail "the front names a program interpreter"
readelf -h "$exe" | grep -Eq 'Type:[[:space:]]+DYN' || fail "the front is not position-independent"
echo "front: no NEEDED entry, no interpreter, position-independent"
# Being position-independent, it relocates its own pointer tables at every start: packed (RELR),
# that is a few hundred bytes of bitmaps instead of 38 KiB of records applied one by one.
readelf -d "$exe" | grep -q '(RELR)' || fail "the front's relative relocations are not packed (no RELR table)"
echo "front: relative relocations packed"
# A static C library answers name-service look-ups only by loading shared modules at run time:
# nothing in the front may call them (the daemon's address is a loopback literal).
symbols=$(nm "$exe" 2>/dev/null || true)
grep -Eq ' T main$' <<<"$symbols" || fail "the front has no symbol table to check"
nss=$(echo "$symbols" | grep -Ew '(getaddrinfo|gethostbyname2?|gethostbyname_r|getnameinfo|getpw(nam|uid)(_r)?|getgr(nam|gid)(_r)?|getservbyname|getpwent|initgroups)' || true)
[ -z "$nss" ] || fail "the front links name-service look-ups: $nss"
echo "front: no name-service look-ups"

companion="$build/libexec/qen-tavik-desktop-gui"
if [ ! -e "$build/libqen-tavik-desktop.so" ]; then
  echo "this build has no desktop library: companion not checked"; exit 0
fi
[ -x "$companion" ] || fail "the companion is missing: $companion"
needed "$companion" | grep -qx 'libqen-tavik-desktop.so' || fail "the companion does not link the desktop library"
readelf -d "$companion" | grep -E '\((RUNPATH|RPATH)\)' | grep -qF '[$ORIGIN/..]' ||
  fail "the companion's run path is not \$ORIGIN/..: $(readelf -d "$companion" | grep -E 'R(UN)?PATH' || true)"
for lib in libgtk-3.so.0 libwebkit2gtk-4.1.so.0; do
  needed "$build/libqen-tavik-desktop.so" | grep -qx "$lib" || fail "the desktop library does not link $lib"
done
# Every library resolves, the desktop library from beside the front.
resolved=$(ldd "$companion")
grep -q 'not found' <<<"$resolved" && fail "unresolved libraries of the companion: $resolved"
grep -Eq "libqen-tavik-desktop\.so => $build/libexec/\.\./libqen-tavik-desktop\.so|libqen-tavik-desktop\.so => $build/libqen-tavik-desktop\.so" <<<"$resolved" ||
  fail "the companion does not load the desktop library beside the front: $resolved"
echo "companion: links the desktop library (GTK, WebKit) through \$ORIGIN/.."
