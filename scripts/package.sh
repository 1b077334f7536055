#!/usr/bin/env bash
# Installs what is missing, builds a Release binary in build-release-pkg and
# makes the Debian package from it; prints the package's path.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
dir=build-release-pkg
bash scripts/build.sh "$dir" Release -DSYNCSRV_TESTS=OFF -DSYNCSRV_BENCH=OFF
(cd "$dir" && cpack -G DEB > cpack.log) || { cat "$dir/cpack.log" >&2; exit 1; }
sed -n 's/^CPack: - package: \(.*\) generated\.$/\1/p' "$dir/cpack.log"
