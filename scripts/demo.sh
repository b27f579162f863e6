#!/usr/bin/env bash
# The demo: builds the program and shows it starting. The full simulated
# migration replaces this once the workflow lands.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build
echo "lumaport version: $(build/lumaport -version)"
echo "A full simulated migration will run here once the migration workflow is in place."
