#!/usr/bin/env bash
# The whole test suite, from a fresh Debian 12 machine, as root:
# set-up, every build, the unit tests in each build (i386 included, and under
# the sanitizers), then the end-to-end suite against the simulated services.
set -euo pipefail
cd "$(dirname "$0")/.."

started=$SECONDS
scripts/setup.sh
echo "== $(( SECONDS - started )) s: set-up"
started=$SECONDS
scripts/build.sh
echo "== $(( SECONDS - started )) s: builds"

status=0
run() {
    echo "== $*"
    local started=$SECONDS
    if ! "$@"; then
        echo "FAILED: $*"
        status=1
    fi
    echo "== $(( SECONDS - started )) s: $*"
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# A few live tests fork a helper child (a private mount namespace) from the
# multi-threaded test process; that child is scaffolding, not program code.
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:die_after_fork=0

run scripts/format.sh --check
run env -C ansible LANG=C.UTF-8 ansible-lint --offline -q migrate.yml clean.yml preflight.yml status.yml stop.yml roles/lumaport_migrate
# unit_tests needs nothing but itself; live_tests starts the simulators,
# rsync, shells and servers. The emulated i386 run takes unit_tests only.
for build in build build-asan build-tsan; do
    run $build/unit_tests --gtest_brief=1
    run $build/live_tests --gtest_brief=1
done
run scripts/run-i386.sh build-i386/unit_tests --gtest_brief=1
# Ten seconds a target: a few hundred thousand inputs each, from the seeds.
run env FUZZ_SECONDS="${FUZZ_SECONDS:-10}" scripts/fuzz.sh
run /usr/bin/python3 -m pytest -q --durations=12 tests/e2e

exit $status
