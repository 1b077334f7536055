#!/usr/bin/env bash
# Installs what is missing, builds a Release binary and serves the bundled demo
# configuration on 127.0.0.1:9813 (hosts localhost and 127.0.0.1).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build-release Release -DSYNCSRV_TESTS=OFF -DSYNCSRV_BENCH=OFF
demo=examples/demo
# The demo's sync root, index and logs live under examples/demo/data, created on
# first run and never committed; the demo project is copied in once.
if [ ! -d "$demo/data/sync_root/Demo Project" ]; then
  mkdir -p "$demo/data/sync_root"
  cp -R "$demo/project" "$demo/data/sync_root/Demo Project"
fi
cd "$demo"
exec ../../build-release/syncsrv -config .
