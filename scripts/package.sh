#!/usr/bin/env bash
# Installs what is missing, builds a Release binary in build-release-pkg and
# makes the Debian package from it. Standard output carries only the package's
# path; the log of the installation, the build and cpack goes to standard error.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-release-pkg
{
  bash scripts/install-deps.sh build
  bash scripts/build.sh "$dir" Release -DSYNCSRV_TESTS=OFF -DSYNCSRV_BENCH=OFF
  (cd "$dir" && cpack -G DEB) 2>&1 | tee "$dir/cpack.log"
} >&2
deb=$(sed -n 's/^CPack: - package: \(.*\) generated\.$/\1/p' "$dir/cpack.log")
[ -n "$deb" ] && [ -f "$deb" ] || { echo "package.sh: cpack named no package (log: $dir/cpack.log)" >&2; exit 1; }
echo "$deb"
