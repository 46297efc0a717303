#!/usr/bin/env bash
# Checks that every C and C++ file of the project is formatted as .clang-format says; prints
# the files that are not (clang-format -i FILE mends one).
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.c' '*.h')
if clang-format --dry-run --Werror "${files[@]}" 2>/dev/null; then
    echo "== style: ${#files[@]} files formatted"
    exit 0
fi
echo "== style: not formatted as .clang-format says:"
for file in "${files[@]}"; do
    clang-format --dry-run --Werror "$file" >/dev/null 2>&1 || echo "   $file"
done
exit 1
