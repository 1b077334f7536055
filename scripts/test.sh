#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
# SYNCSRV_SANITIZE=1 builds with AddressSanitizer and UndefinedBehaviorSanitizer;
# SYNCSRV_TSAN=1 with ThreadSanitizer (a data race fails the test that shows it).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
if [ "${SYNCSRV_SANITIZE:-0}" = 1 ]; then
  dir=build-asan
  bash scripts/build.sh "$dir" RelWithDebInfo -DSYNCSRV_SANITIZE=ON -DSYNCSRV_BENCH=OFF
elif [ "${SYNCSRV_TSAN:-0}" = 1 ]; then
  dir=build-tsan
  bash scripts/build.sh "$dir" RelWithDebInfo -DSYNCSRV_TSAN=ON -DSYNCSRV_BENCH=OFF
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
else
  dir=build-test
  bash scripts/build.sh "$dir" RelWithDebInfo
fi
ctest --test-dir "$dir" --output-on-failure --parallel "$(nproc)" --timeout 300
