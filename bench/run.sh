#!/usr/bin/env bash
# Builds the helper and runs every benchmark in bench/ (bench_*), one after another. Each one
# measures the helper beside a reference in the same run and prints ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh all >/dev/null
./scripts/build.sh >/dev/null
export PLUVO_HELPER="$PWD/build/helper/pluvo-helper"
export PLUVO_BUILD_DIR="$PWD/build"
status=0
for bench in bench/bench_*; do
    [ -x "$bench" ] || continue
    if [ $# -gt 0 ] && [[ " $* " != *" $(basename "$bench") "* ]]; then
        continue
    fi
    echo "== $(basename "$bench")"
    "$bench" || status=1
done
exit $status
