#!/usr/bin/env bash
# Builds the helper and runs it: type commands, one JSON object per line; Ctrl-D ends it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh >&2
exec ./build/helper/pluvo-helper
