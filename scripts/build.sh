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
                           -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-i386.cmake") ;;
        build-asan) flags=(-DLUMAPORT_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug) ;;
        build-tsan) flags=(-DLUMAPORT_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug) ;;
        *) echo "unknown configuration: $dir" >&2; exit 2 ;;
    esac
    echo "== configuring $dir"
    cmake -S . -B "$dir" -DLUMAPORT_WERROR=ON "${launcher[@]}" "${flags[@]}" >"$dir.cmake.log" 2>&1 || { cat "$dir.cmake.log"; exit 1; }
    echo "== building $dir"
    cmake --build "$dir" -j "$jobs"
done
