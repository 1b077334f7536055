#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
# SYNCSRV_SANITIZE=1 builds with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
if [ "${SYNCSRV_SANITIZE:-0}" = 1 ]; then
  dir=build-asan
  bash scripts/build.sh "$dir" RelWithDebInfo -DSYNCSRV_SANITIZE=ON -DSYNCSRV_BENCH=OFF
else
  dir=build-test
  bash scripts/build.sh "$dir" RelWithDebInfo
fi
ctest --test-dir "$dir" --output-on-failure --parallel "$(nproc)" --timeout 300
