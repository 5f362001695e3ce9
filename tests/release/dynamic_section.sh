#!/usr/bin/env bash
# The executable must need only the C and C++ runtimes, so the hook proxy starts fast.
set -euo pipefail
exe="$1/qen-tavik-desktop"
needed=$(readelf -d "$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort)
allowed='^(libc\.so\.6|libstdc\+\+\.so\.6|libm\.so\.6|libgcc_s\.so\.1|ld-linux-x86-64\.so\.2|ld-linux-aarch64\.so\.1)$'
bad=$(echo "$needed" | grep -Ev "$allowed" || true)
if [ -n "$bad" ]; then
  echo "unexpected dynamic dependencies: $bad"; exit 1
fi
echo "needed: $(echo $needed)"
