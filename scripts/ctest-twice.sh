#!/usr/bin/env bash
# Runs the tests of a build tree with CTest: desktop tests run against real compositors,
# browsers and buses, so a test that fails once on a busy machine gets one more run, and fails
# only if it fails again.
#
#   scripts/ctest-twice.sh BUILD_DIR [CTEST ARGS ...]
#
# Every test that needed its second run is appended, one "BUILD_DIR: NAME" a line, to the file
# $PLUVO_SECOND_RUNS names (when set), so that a flaky test is seen, and every test that failed
# twice to the file $PLUVO_FAILED_TESTS names. Exits non-zero when a test
# failed twice or CTest failed without naming a test.
set -uo pipefail
dir=$1
shift
jobs=$(nproc)
label=${PLUVO_SECOND_RUN_LABEL:-$dir}
failed_log="$dir/Testing/Temporary/LastTestsFailed.log"
rm -f "$failed_log"
if ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@"; then
    exit 0
fi
first=()
[ -f "$failed_log" ] && mapfile -t first < <(cut -d: -f2 "$failed_log")
if [ ${#first[@]} -eq 0 ]; then
    echo "== $dir: CTest failed without naming a test"
    [ -n "${PLUVO_FAILED_TESTS:-}" ] && echo "$label: (CTest named no test)" >>"$PLUVO_FAILED_TESTS"
    exit 1
fi
echo "== $dir: running again what failed: ${first[*]}"
# CTest leaves the list of failures in place when every test passes, so the second run is
# chosen by name and the list is removed before it: what it holds afterwards failed twice.
names=""
for name in "${first[@]}"; do
    names+="${names:+|}${name//./\\.}"
done
rm -f "$failed_log"
result=0
ctest --test-dir "$dir" --output-on-failure -R "^($names)\$" "$@" || result=1
still=""
[ -f "$failed_log" ] && still=$(cut -d: -f2 "$failed_log")
for name in "${first[@]}"; do
    if ! grep -qx -- "$name" <<<"$still"; then
        echo "== $label: $name passed on its second run"
        [ -n "${PLUVO_SECOND_RUNS:-}" ] && echo "$label: $name" >>"$PLUVO_SECOND_RUNS"
    else
        [ -n "${PLUVO_FAILED_TESTS:-}" ] && echo "$label: $name" >>"$PLUVO_FAILED_TESTS"
    fi
done
exit $result
