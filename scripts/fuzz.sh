#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz (clang, ASan + UBSan) into
# build-fuzz/ and runs each for a bounded time, starting from its seed corpus
# in tests/fuzz/corpus/<target>/. Fails when any target finds a crash, a
# leak, undefined behaviour, an input that runs longer than 10 s or one that
# needs more than 1 GiB.
#   scripts/fuzz.sh [target...]     FUZZ_SECONDS=20 per target by default
# Without names every target is built and run; with names only those.
# New inputs go to build-fuzz/corpus/<target>/ (the seeds in the tree are
# left alone); a failing input is kept in build-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-20}
out=build-fuzz

cmake -S tests/fuzz -B "$out" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    >"$out.cmake.log" 2>&1 || { cat "$out.cmake.log"; exit 1; }
# The named targets only, when there are any: the machine is shared.
targets=("$@")
build=()
for t in "${targets[@]}"; do
    build+=(--target "fuzz_$t")
done
cmake --build "$out" -j "$(nproc 2>/dev/null || echo 2)" "${build[@]}"

# Every target with a seed corpus; one that was not built fails the run
# instead of dropping out of it.
if [ ${#targets[@]} -eq 0 ]; then
    for seeds in tests/fuzz/corpus/*/; do
        seeds=${seeds%/}
        targets+=("${seeds##*/}")
    done
fi
for t in "${targets[@]}"; do
    [ -x "$out/fuzz_$t" ] || { echo "fuzz target $t was not built" >&2; exit 2; }
done

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# One target per core at a time: each fuzzer is single-threaded, so this
# halves the wall time on two cores and leaves every target its full time.
fuzz_one() {
    local t=$1 seeds=tests/fuzz/corpus/$1 log=$out/$1.log
    local flags=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 -print_final_stats=1
                 -artifact_prefix="$out/artifacts/$t-")
    if [ -f "tests/fuzz/$t.dict" ]; then
        flags+=(-dict="tests/fuzz/$t.dict")
    fi
    # The outer limit only matters if libFuzzer itself stops keeping time.
    timeout --kill-after=10 $((seconds + 120)) "$out/fuzz_$t" "${flags[@]}" "$out/corpus/$t" "$seeds" >"$log" 2>&1
}

mkdir -p "$out/artifacts"
for t in "${targets[@]}"; do
    [ -d "tests/fuzz/corpus/$t" ] || { echo "no seed corpus for $t" >&2; exit 2; }
    mkdir -p "$out/corpus/$t"
done
parallel=$(nproc 2>/dev/null || echo 1)
for t in "${targets[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do
        wait -n || true
    done
    echo "== fuzzing $t for ${seconds}s"
    rm -f "$out/$t.status"
    (
        rc=0
        fuzz_one "$t" || rc=$?
        echo "$rc" >"$out/$t.status"
    ) &
done
wait

status=0
summary=()
for t in "${targets[@]}"; do
    log=$out/$t.log
    if [ "$(cat "$out/$t.status" 2>/dev/null)" = 0 ]; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
        summary+=("$t: ${runs:-?} executions, no fault")
    else
        status=1
        echo "== $t failed"
        grep -E -m1 -A30 'ERROR:|runtime error|Test unit written|deadly signal|timeout after|out-of-memory' "$log" || tail -40 "$log"
        summary+=("$t: FAULT (log: $log)")
    fi
done

echo "== fuzzing summary"
printf '%s\n' "${summary[@]}"
exit $status
