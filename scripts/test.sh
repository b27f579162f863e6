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

# Stage functions run side by side, one per core; the output of each is
# shown whole once all have ended, and a failure in any fails the run.
side_by_side() {
    local dir pids=() f i=0
    dir=$(mktemp -d)
    for f in "$@"; do
        ( status=0; "$f"; exit $status ) >"$dir/$f.out" 2>&1 &
        pids+=($!)
    done
    for f in "$@"; do
        wait "${pids[$i]}" || status=1
        cat "$dir/$f.out"
        i=$((i + 1))
    done
    rm -rf "$dir"
}

# Under CI a test whose prerequisite is missing (root, debootstrap,
# Ansible, a build) fails instead of being skipped.
export LUMAPORT_CI=1
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# A few live tests fork a helper child (a private mount namespace) from the
# multi-threaded test process; that child is scaffolding, not program code.
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:die_after_fork=0

# unit_tests needs nothing but itself; live_tests starts the simulators,
# rsync, shells and servers. The emulated i386 run takes unit_tests only.
# The slowest runs (the emulated i386 one and ThreadSanitizer's) take one
# core, everything else the other.
checks_and_plain_builds() {
    run scripts/format.sh --check
    run env -C ansible LANG=C.UTF-8 ansible-lint --offline -q migrate.yml clean.yml preflight.yml status.yml stop.yml roles/lumaport_migrate
    for build in build build-asan; do
        run $build/unit_tests --gtest_brief=1
        run $build/live_tests --gtest_brief=1
    done
}
emulated_and_threaded_builds() {
    run scripts/run-i386.sh build-i386/unit_tests --gtest_brief=1
    run build-tsan/unit_tests --gtest_brief=1
    run build-tsan/live_tests --gtest_brief=1
}
started=$SECONDS
side_by_side checks_and_plain_builds emulated_and_threaded_builds
echo "== $(( SECONDS - started )) s: checks and unit tests"
# Ten seconds a target: a few hundred thousand inputs each, from the seeds.
run env FUZZ_SECONDS="${FUZZ_SECONDS:-10}" scripts/fuzz.sh
# Three workers on two cores: the fleet's playbook runs keep a core busy
# each and go in two lanes (each worker makes its own release for them),
# while the other tests, mostly waiting on a peer, share the third worker and
# whatever the lanes leave idle.
run /usr/bin/python3 -m pytest -q -n 3 --dist loadgroup --durations=12 tests/e2e

exit $status
