#!/usr/bin/env bash
# The developer's loop: builds the static x86-64 configuration (build/, with
# ccache when present), runs its unit tests, then a chosen part of the
# end-to-end suite.
#   scripts/quick.sh                      one whole migration (the default)
#   scripts/quick.sh 'relay or proxy'     end-to-end tests matching a pytest -k expression
#   scripts/quick.sh tests/e2e/test_entry.py [more pytest arguments]
#   scripts/quick.sh -x -k migration      pytest arguments for the whole suite
#   scripts/quick.sh --no-e2e             build and unit tests only
# GTEST_FILTER='Http*' narrows the unit tests. Assumes scripts/setup.sh has
# run once; the end-to-end tests need root, as in the full suite.
set -euo pipefail
cd "$(dirname "$0")/.."

e2e=(tests/e2e/test_migration.py -k 'test_fresh_online_migration and x86')
if [ $# -gt 0 ]; then
    case "$1" in
        --no-e2e) e2e=() ;;
        tests/*) e2e=("$@") ;;
        -*) e2e=(tests/e2e "$@") ;;
        *) e2e=(tests/e2e -k "$*") ;;
    esac
fi

scripts/build.sh build
for tests in unit_tests live_tests; do
    echo "== build/$tests"
    build/$tests --gtest_brief=1
done
if [ ${#e2e[@]} -gt 0 ]; then
    echo "== pytest ${e2e[*]}"
    /usr/bin/python3 -m pytest -q "${e2e[@]}"
fi
