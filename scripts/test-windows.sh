#!/usr/bin/env bash
# Cross-builds the Windows programs and the test suite into build-windows/ and
# runs the tests with ctest through wine.
set -euo pipefail
source "$(dirname "$0")/windows-env.sh"
win_prepare
win_configure ON
cmake --build "$win_root/build-windows"
# A fresh wine prefix is made by the first program run; do it once, before
# tests start in parallel.
wine cmd /c exit > /dev/null 2>&1 || true
# wine starts programs slowly and unevenly, and now and then a test hangs in
# it (the longest passing one takes about 11 s): a test that fails or runs
# past a minute is run once more.
ctest --test-dir "$win_root/build-windows" --output-on-failure --parallel "$(nproc)" --timeout 60 \
  --repeat until-pass:2
