#!/usr/bin/env bash
# Runs an i386 program: directly where the kernel runs 32-bit programs,
# otherwise under qemu's user-mode emulator (some VM kernels are built
# without 32-bit support). The static i386 lumaport beside it is the probe.
set -euo pipefail
probe="$(dirname "$1")/lumaport"
if "$probe" -version >/dev/null 2>&1 </dev/null; then
    exec "$@"
fi
exec qemu-i386-static "$@"
