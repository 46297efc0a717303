#!/usr/bin/env bash
# Builds the helper and shows one dictation round on a private X desktop (no desktop of your
# own needed): the protocol lines as they pass, and a screenshot of the window
# (build/pluvo-demo.png, or the path given).
set -euo pipefail
cd "$(dirname "$0")/.."
shot=$(realpath -m "${1:-build/pluvo-demo.png}")
./scripts/install-deps.sh demo >/dev/null
./scripts/build.sh >/dev/null
exec /usr/bin/python3 scripts/demo.py build/helper/pluvo-helper "$shot"
