#!/usr/bin/env bash
# Installs what is missing, checks the formatting, builds the helper three ways (plain, with
# AddressSanitizer and UndefinedBehaviorSanitizer, and the libFuzzer targets with clang) with
# warnings as errors, runs clang-tidy's bugprone checks and every test of each build; then makes
# the Debian package, installs it and drives the installed helper.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

./scripts/install-deps.sh all

status=0
./scripts/check-style.sh || status=1

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLUVO_TESTS=ON \
    -DPLUVO_WERROR=ON -DCMAKE_INSTALL_PREFIX=/usr
cmake --build build
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPLUVO_SANITIZE=ON -DPLUVO_WERROR=ON
cmake --build build-sanitize
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPLUVO_FUZZ=ON -DPLUVO_WERROR=ON
cmake --build build-fuzz

./scripts/check-tidy.sh build || status=1

# Desktop tests run against real compositors, browsers and buses: a test that fails once on a
# busy machine gets one more run, and fails the build only if it fails again. Every test that
# needed its second run is named at the end, so that a flaky test is seen.
second_runs=()
run_tests() {
    local dir=$1
    shift
    local failed_log="$dir/Testing/Temporary/LastTestsFailed.log"
    rm -f "$failed_log"
    if ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@"; then
        return 0
    fi
    local first=()
    [ -f "$failed_log" ] && mapfile -t first < <(cut -d: -f2 "$failed_log")
    if [ ${#first[@]} -eq 0 ]; then
        echo "== $dir: CTest failed without naming a test"
        return 1
    fi
    echo "== $dir: running again what failed: ${first[*]:-}"
    # CTest leaves the list of failures in place when every test passes, so the second run is
    # chosen by name and the list is removed before it: what it holds afterwards failed twice.
    local names=""
    for name in "${first[@]}"; do
        names+="${names:+|}${name//./\\.}"
    done
    rm -f "$failed_log"
    local result=0
    ctest --test-dir "$dir" --output-on-failure -R "^($names)\$" "$@" || result=1
    local still=""
    [ -f "$failed_log" ] && still=$(cut -d: -f2 "$failed_log")
    for name in "${first[@]}"; do
        if ! grep -qx -- "$name" <<<"$still"; then
            second_runs+=("$dir: $name")
        fi
    done
    return $result
}

run_tests build || status=1
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_tests build-sanitize || status=1
ctest --test-dir build-fuzz --output-on-failure -j "$jobs" || status=1
./scripts/check-package.sh build || status=1

echo "== tests that needed their second run: ${#second_runs[@]}"
for name in "${second_runs[@]}"; do
    echo "   $name"
done
exit $status
