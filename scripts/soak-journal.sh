#!/usr/bin/env bash
# Runs the change journal's differential test on many random seeds, by hand
# (root, after scripts/build.sh build). Seeds run one after another (one
# fanotify group at a time); each failure prints its seed, its operations,
# the differences and its replay line.
#
#   scripts/soak-journal.sh [COUNT] [pytest arguments...]
#   LUMAPORT_JOURNAL_SOAK_BASE=N scripts/soak-journal.sh 50   # seeds N..N+49 again
#   LUMAPORT_JOURNAL_KINDS=-aio_append,-mmap_write scripts/soak-journal.sh
set -euo pipefail
cd "$(dirname "$0")/.."

count=${1:-100}
shift || true
base=${LUMAPORT_JOURNAL_SOAK_BASE:-$(( (RANDOM << 15 | RANDOM) + 1000 ))}
echo "== seeds $base to $(( base + count - 1 ))"
LUMAPORT_JOURNAL_SOAK=$count LUMAPORT_JOURNAL_SOAK_BASE=$base \
    exec /usr/bin/python3 -m pytest -q -rf -p no:cacheprovider tests/e2e/test_journal_differential.py "$@"
