#!/usr/bin/env bash
# Installs what is missing, builds every component with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test; then compiles the Release
# configuration with its tests and benchmarks, whose optimiser sees warnings
# the checked build cannot. Fails when any test fails or any warning shows.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup-debian.sh

build=${CAMWARD_TEST_BUILD:-build-asan}
jobs=$(nproc)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCAMWARD_SANITIZE=ON -DCAMWARD_BENCH=ON
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$build" --output-on-failure -j "$jobs"

# Compiled only: the tests' lists are read when they run, not at build time.
release=${CAMWARD_RELEASE_BUILD:-build-release}
cmake -S . -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCAMWARD_TESTS=ON -DCAMWARD_BENCH=ON \
  -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST
cmake --build "$release" -j "$jobs"
