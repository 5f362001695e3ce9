#!/usr/bin/env bash
# The executable must need only the C library and the loader (the C++ runtime is linked in, the
# maths library is not used), so the hook proxy starts fast.
set -euo pipefail
exe="$1/qen-tavik-desktop"
needed=$(readelf -d "$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort)
allowed='^(libc\.so\.6|ld-linux-x86-64\.so\.2|ld-linux-aarch64\.so\.1)$'
bad=$(echo "$needed" | grep -Ev "$allowed" || true)
if [ -n "$bad" ]; then
  echo "unexpected dynamic dependencies: $bad"; exit 1
fi
echo "needed: $(echo $needed)"
