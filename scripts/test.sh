#!/usr/bin/env bash
# Installs what is missing, then checks every build of the suite; fails when
# any test fails or any build shows a warning (every build is -Werror):
#   1. every component with AddressSanitizer and UndefinedBehaviorSanitizer
#      (build-asan/), and every test run on it;
#   2. the Release configuration with its tests and benchmarks, compiled
#      only (build-release/): the optimiser sees warnings the checked build
#      cannot;
#   3. the fuzzing build (build-fuzz/, clang: the fuzz targets and what
#      they link).
# 2 and 3 compile while the tests run, at idle priority: the tests spend
# much of their time waiting on their programs and clocks, and a build
# that takes only the CPU they leave cannot slow them down.
#
# Environment: CAMWARD_TEST_BUILD, CAMWARD_RELEASE_BUILD, CAMWARD_FUZZ_BUILD
# (the three build folders).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup-debian.sh

asan=${CAMWARD_TEST_BUILD:-build-asan}
release=${CAMWARD_RELEASE_BUILD:-build-release}
fuzz=${CAMWARD_FUZZ_BUILD:-build-fuzz}
jobs=$(nproc)

# How long each step took, for the CI log.
clock() { printf '%dm%02ds' $((($1) / 60)) $((($1) % 60)); }
step_started=$SECONDS
step() {
  echo "test.sh: $1 took $(clock $((SECONDS - step_started))) ($(clock SECONDS) in all)"
  step_started=$SECONDS
}

# Line tables are all the sanitizers' reports need to name each frame's file
# and line; full debug information made the build, its links and every
# test's leak check slower. lld links several times faster than the default
# linker.
cmake -S . -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCAMWARD_SANITIZE=ON -DCAMWARD_BENCH=ON \
  -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld \
  -DCMAKE_MODULE_LINKER_FLAGS=-fuse-ld=lld
cmake --build "$asan" -j "$jobs"
step "the sanitized build"

# The other two builds, one after the other, each with a log of its own.
release_build() {
  cmake -S . -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCAMWARD_TESTS=ON -DCAMWARD_BENCH=ON \
    -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST || return
  # Every object, no program or library linked: the warnings are the
  # compiler's, and the sanitized build links the same code.
  local objects
  mapfile -t objects < <(ninja -C "$release" -t targets all | sed -n 's/^\(.*\.o\): .*/\1/p')
  [ ${#objects[@]} -gt 0 ] || return
  cmake --build "$release" -j "$jobs" --target "${objects[@]}"
}
fuzz_build() {
  cmake -S . -B "$fuzz" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCAMWARD_FUZZ=ON \
    -DCAMWARD_TESTS=OFF || return
  cmake --build "$fuzz" -j "$jobs"
}
mkdir -p "$release" "$fuzz"
(
  chrt --idle -p 0 "$BASHPID" > /dev/null 2>&1 || renice -n 19 -p "$BASHPID" > /dev/null
  release_build > "$release/check.log" 2>&1 || exit 1
  step "the Release build"
  fuzz_build > "$fuzz/check.log" 2>&1 || exit 2
  step "the fuzzing build"
) &
others=$!

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export QT_QPA_PLATFORM=offscreen
tests=0
ctest --test-dir "$asan" --output-on-failure -j "$jobs" || tests=$?
step "the tests"

builds=0
wait "$others" || builds=$?
step "waiting for the Release and fuzzing builds"
case $builds in
0) echo "test.sh: the Release and fuzzing builds are free of warnings" ;;
1) cat "$release/check.log"; echo "test.sh: the Release build failed (its log is above)" >&2 ;;
2) cat "$fuzz/check.log"; echo "test.sh: the fuzzing build failed (its log is above)" >&2 ;;
*) echo "test.sh: the Release and fuzzing builds stopped ($builds)" >&2 ;;
esac
if [ "$tests" -ne 0 ]; then
  echo "test.sh: tests failed" >&2
fi
[ "$tests" -eq 0 ] && [ "$builds" -eq 0 ]
