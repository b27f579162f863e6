#!/usr/bin/env bash
# Formats every C++ file of the tree in place with the project's .clang-format.
#   scripts/format.sh          format in place
#   scripts/format.sh --check  change nothing; list the files that differ and fail
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t files < <(git ls-files --cached --others --exclude-standard -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h')

if [ "${1:-}" = "--check" ]; then
    bad=()
    for f in "${files[@]}"; do
        [ -f "$f" ] || continue
        if ! clang-format --dry-run --Werror "$f" >/dev/null 2>&1; then
            bad+=("$f")
        fi
    done
    if [ ${#bad[@]} -gt 0 ]; then
        printf 'not formatted (run scripts/format.sh): %s\n' "${bad[@]}"
        exit 1
    fi
    echo "formatting: ${#files[@]} files checked"
    exit 0
fi

for f in "${files[@]}"; do
    [ -f "$f" ] && clang-format -i "$f"
done
