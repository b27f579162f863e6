#!/usr/bin/env bash
# Builds every configuration the test suite needs:
#   build/       static x86-64 program and both test programs (the release build)
#   build-i386/  static i386 program and the tests that need no other programs
#   build-asan/  dynamic, AddressSanitizer + UndefinedBehaviorSanitizer
#   build-tsan/  dynamic, ThreadSanitizer
# Pass configuration names to build only some of them.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)
launcher=()
if command -v ccache >/dev/null 2>&1; then
    # Paths relative to the tree, so several checkouts share one cache.
    export CCACHE_BASEDIR="$PWD"
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
configs=("$@")
[ ${#configs[@]} -gt 0 ] || configs=(build build-i386 build-asan build-tsan)

for dir in "${configs[@]}"; do
    case "$dir" in
        build) flags=(-DLUMAPORT_STATIC=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
        build-i386) flags=(-DLUMAPORT_STATIC=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMAPORT_LIVE_TESTS=OFF
                           -DLUMAPORT_LINK_CHECKS=OFF -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-i386.cmake") ;;
        build-asan) flags=(-DLUMAPORT_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug -DLUMAPORT_LINK_CHECKS=OFF) ;;
        build-tsan) flags=(-DLUMAPORT_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug -DLUMAPORT_LINK_CHECKS=OFF) ;;
        *) echo "unknown configuration: $dir" >&2; exit 2 ;;
    esac
    echo "== configuring $dir"
    cmake -S . -B "$dir" -DLUMAPORT_WERROR=ON "${launcher[@]}" "${flags[@]}" >"$dir.cmake.log" 2>&1 || { cat "$dir.cmake.log"; exit 1; }
done

# All configurations build from one pool of $jobs jobs, so that the stretches
# where one of them runs a single job (a long compile, a static link) leave
# no core idle.
echo "== building ${configs[*]}"
pool=$(mktemp)
trap 'rm -f "$pool"' EXIT
{
    echo "all: ${configs[*]}"
    echo ".PHONY: all ${configs[*]}"
    for dir in "${configs[@]}"; do
        printf '%s:\n\t+$(MAKE) --no-print-directory -C %s\n' "$dir" "$dir"
    done
} >"$pool"
make -j "$jobs" -f "$pool"
