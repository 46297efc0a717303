#!/usr/bin/env bash
# Builds the helper alone in build/ (installing what building it needs first); no test is built.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh build >/dev/null
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLUVO_TESTS=OFF >/dev/null
cmake --build build --target pluvo-helper
