#!/usr/bin/env bash
# Cross-builds syncsrv.exe and syncsrv-client.exe for Windows x86-64 (Release)
# into build-windows/, installing the mingw-w64 toolchain and wine and
# cross-building yaml-cpp and GoogleTest first when they are missing.
set -euo pipefail
source "$(dirname "$0")/windows-env.sh"
win_prepare
if [ ! -f "$win_root/build-windows/CMakeCache.txt" ]; then win_configure OFF; fi
cmake --build "$win_root/build-windows" --target syncsrv syncsrv-client
ls -l "$win_root/build-windows/syncsrv.exe" "$win_root/build-windows/syncsrv-client.exe"
