#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
# The benchmarks in bench/ are built too (not run), so that a change that
# breaks them shows here; SYNCSRV_BENCH=0 leaves them and their library out.
# SYNCSRV_SANITIZE=1 builds with AddressSanitizer and UndefinedBehaviorSanitizer;
# SYNCSRV_TSAN=1 with ThreadSanitizer (a data race fails the test that shows it).
# Neither instrumented build has the benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-test
args=()
bench=${SYNCSRV_BENCH:-1}
if [ "${SYNCSRV_SANITIZE:-0}" = 1 ]; then
  dir=build-asan
  args=(-DSYNCSRV_SANITIZE=ON)
  bench=0
elif [ "${SYNCSRV_TSAN:-0}" = 1 ]; then
  dir=build-tsan
  args=(-DSYNCSRV_TSAN=ON)
  bench=0
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
fi
if [ "$bench" = 0 ]; then
  bash scripts/install-deps.sh build test
  args+=(-DSYNCSRV_BENCH=OFF)
else
  bash scripts/install-deps.sh build test bench
  args+=(-DSYNCSRV_BENCH=ON)
fi
bash scripts/build.sh "$dir" RelWithDebInfo -DSYNCSRV_TESTS=ON "${args[@]}"
ctest --test-dir "$dir" --output-on-failure --parallel "$(nproc)" --timeout 300
