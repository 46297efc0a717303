#!/usr/bin/env bash
# Runs clang-tidy's bugprone checks (.clang-tidy) over the helper's and the core's sources with
# the compile commands of a configured build directory (default build/); fails on any finding.
# Signedness is left to the compiler's own -Wconversion, as GCC reads it: clang counts it in.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
[ -f "$build/compile_commands.json" ] || { echo "check-tidy: configure $build first" >&2; exit 2; }
mapfile -t files < <(git ls-files 'core/*.cpp' 'helper/*.cpp')
echo "== tidy: ${#files[@]} files"
printf '%s\n' "${files[@]}" |
    xargs -P "$(nproc)" -n 8 clang-tidy -p "$build" --quiet --warnings-as-errors='*' \
        --extra-arg=-Wno-sign-conversion 2>/dev/null
