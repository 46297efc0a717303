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
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPLUVO_SANITIZE=ON -DPLUVO_TESTS=ON \
    -DPLUVO_WERROR=ON
cmake --build build-sanitize
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPLUVO_FUZZ=ON -DPLUVO_WERROR=ON
cmake --build build-fuzz

./scripts/check-tidy.sh build || status=1

# A test that fails once gets one more run (scripts/ctest-twice.sh); every test that needed
# its second run is named at the end.
export PLUVO_SECOND_RUNS
PLUVO_SECOND_RUNS=$(mktemp)
trap 'rm -f "$PLUVO_SECOND_RUNS"' EXIT
run_tests() { ./scripts/ctest-twice.sh "$@"; }

run_tests build || status=1
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_tests build-sanitize || status=1
ctest --test-dir build-fuzz --output-on-failure -j "$jobs" || status=1
./scripts/check-package.sh build || status=1

# The Wayland tests again on today's desktops: Debian 13's, in a chroot kept between runs.
./scripts/suite-desktops.sh trixie || status=1

mapfile -t second_runs <"$PLUVO_SECOND_RUNS"
echo "== tests that needed their second run: ${#second_runs[@]}"
for name in "${second_runs[@]}"; do
    echo "   $name"
done
exit $status
