#!/usr/bin/env bash
# Installs what is missing, builds the helper three ways (plain, with AddressSanitizer and
# UndefinedBehaviorSanitizer, and the libFuzzer targets with clang) and runs every test of each;
# then makes the Debian package, installs it and drives the installed helper.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

./scripts/install-deps.sh all

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLUVO_TESTS=ON \
    -DCMAKE_INSTALL_PREFIX=/usr
cmake --build build
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPLUVO_SANITIZE=ON
cmake --build build-sanitize
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLUVO_FUZZ=ON
cmake --build build-fuzz

status=0
# Desktop tests run against real compositors, browsers and buses: a test that fails once on a
# busy machine gets one more run, and fails the build only if it fails again.
ctest --test-dir build --output-on-failure -j "$jobs" --repeat until-pass:2 || status=1
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-sanitize --output-on-failure -j "$jobs" --repeat until-pass:2 || status=1
ctest --test-dir build-fuzz --output-on-failure -j "$jobs" || status=1
./scripts/check-package.sh build || status=1
exit $status
