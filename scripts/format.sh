#!/usr/bin/env bash
# Formats every C++ file of the tree in place with the project's .clang-format.
#   scripts/format.sh          format in place
#   scripts/format.sh --check  change nothing; list the files that differ and fail
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t listed < <(git ls-files --cached --others --exclude-standard -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h')
files=()
for f in "${listed[@]}"; do
    [ -f "$f" ] && files+=("$f")
done
# One clang-format per batch of files, a batch per core at a time.
each() {
    printf '%s\0' "${files[@]}" | xargs -0 -r -n 16 -P "$(nproc 2>/dev/null || echo 2)" clang-format "$@"
}

if [ "${1:-}" = "--check" ]; then
    # A file that differs gives "<file>:<line>:<col>: error: code should be
    # clang-formatted" lines.
    report=$(each --dry-run --Werror 2>&1 >/dev/null || true)
    mapfile -t bad < <(grep -oE '^[^:]+:[0-9]+:[0-9]+: error' <<<"$report" | cut -d: -f1 | sort -u)
    if [ ${#bad[@]} -gt 0 ]; then
        printf 'not formatted (run scripts/format.sh): %s\n' "${bad[@]}"
        exit 1
    fi
    if [ -n "$report" ]; then
        # clang-format itself failed (a missing or broken .clang-format).
        printf '%s\n' "$report" >&2
        exit 1
    fi
    echo "formatting: ${#files[@]} files checked"
    exit 0
fi

each -i
