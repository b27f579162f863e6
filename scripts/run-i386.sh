#!/usr/bin/env bash
# Runs an i386 program: directly where the kernel runs 32-bit programs,
# otherwise under qemu's user-mode emulator (some VM kernels are built
# without 32-bit support). The static i386 lumaport beside it is the probe.
set -euo pipefail
probe="$(dirname "$1")/lumaport"
if "$probe" -version >/dev/null 2>&1 </dev/null; then
    exec "$@"
fi
# The emulator answers /proc/self/exe with the path it was given, so a
# relative one would stop resolving once the program changes directory.
program=$(realpath "$1")
shift
exec qemu-i386-static "$program" "$@"
