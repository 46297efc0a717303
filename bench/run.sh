#!/usr/bin/env bash
# Builds the helper and runs every benchmark in bench/ (bench_*), one after another. Each one
# measures the helper beside a reference in the same run and prints ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh all >/dev/null
# The helper and the test sessions' tools (keyboards, clipboard owner) the benchmarks drive.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLUVO_TESTS=ON >/dev/null
cmake --build build --target pluvo-helper pluvo-test-keyboard pluvo-test-fake-input-keyboard \
    pluvo-test-clipboard-owner pluvo-test-clipboard-dump >/dev/null
export PLUVO_HELPER="$PWD/build/helper/pluvo-helper"
export PLUVO_BUILD_DIR="$PWD/build"
export PLUVO_TEST_KEYBOARD="$PWD/build/tests/pluvo-test-keyboard"
export PLUVO_TEST_FAKE_INPUT_KEYBOARD="$PWD/build/tests/pluvo-test-fake-input-keyboard"
export PLUVO_TEST_CLIPBOARD_OWNER="$PWD/build/tests/pluvo-test-clipboard-owner"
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
