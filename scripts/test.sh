#!/usr/bin/env bash
# Installs what is missing, checks the formatting, builds the helper three ways (plain, with
# AddressSanitizer and UndefinedBehaviorSanitizer, and the libFuzzer targets with clang) with
# warnings as errors, runs clang-tidy's bugprone checks and every test of each build; then makes
# the Debian package, installs it and drives the installed helper.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

./scripts/install-deps.sh all

# Every step runs even when one before it failed; the steps that failed, and the tests that
# failed twice, are named at the end, where a log cut to its tail still shows them.
failed_steps=()
step() { # NAME COMMAND ...
    local name=$1
    shift
    "$@" || failed_steps+=("$name")
}

step style ./scripts/check-style.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLUVO_TESTS=ON \
    -DPLUVO_WERROR=ON -DCMAKE_INSTALL_PREFIX=/usr
cmake --build build
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPLUVO_SANITIZE=ON -DPLUVO_TESTS=ON \
    -DPLUVO_WERROR=ON
cmake --build build-sanitize
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPLUVO_FUZZ=ON -DPLUVO_WERROR=ON
cmake --build build-fuzz

step tidy ./scripts/check-tidy.sh build

# A test that fails once gets one more run (scripts/ctest-twice.sh); every test that needed
# its second run, and every test that failed twice, is named at the end.
export PLUVO_SECOND_RUNS PLUVO_FAILED_TESTS
PLUVO_SECOND_RUNS=$(mktemp)
PLUVO_FAILED_TESTS=$(mktemp)
trap 'rm -f "$PLUVO_SECOND_RUNS" "$PLUVO_FAILED_TESTS"' EXIT

step "tests (build)" ./scripts/ctest-twice.sh build
step "tests (build-sanitize)" env ASAN_OPTIONS=detect_leaks=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ./scripts/ctest-twice.sh build-sanitize
step "tests (build-fuzz)" ctest --test-dir build-fuzz --output-on-failure -j "$jobs"
step package ./scripts/check-package.sh build

# The Wayland tests again on today's desktops: Debian 13's, in a chroot kept between runs.
step "trixie desktops" ./scripts/suite-desktops.sh trixie

list() { # TITLE LINE ...: the lines under a title with their count
    echo "== $1: $(($# - 1))"
    [ $# -eq 1 ] || printf '   %s\n' "${@:2}"
}
mapfile -t second_runs <"$PLUVO_SECOND_RUNS"
mapfile -t failed_tests <"$PLUVO_FAILED_TESTS"
list "tests that needed their second run" "${second_runs[@]}"
list "tests that failed twice" "${failed_tests[@]}"
list "steps that failed" "${failed_steps[@]}"
[ ${#failed_steps[@]} -eq 0 ]
