#!/usr/bin/env bash
# Installs what is missing, builds a Release binary and serves the bundled demo
# configuration on 127.0.0.1:9813 (hosts localhost and 127.0.0.1) until it is
# stopped with Ctrl-C or SIGTERM. Needs only the build packages: neither the
# tests' nor the benchmarks'.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build
bash scripts/build.sh build-release Release -DSYNCSRV_TESTS=OFF -DSYNCSRV_BENCH=OFF
demo=examples/demo
# The demo's sync root, index and logs live under examples/demo/data, created on
# first run and never committed; the demo project is copied in once.
if [ ! -d "$demo/data/sync_root/Demo Project" ]; then
  mkdir -p "$demo/data/sync_root"
  cp -R "$demo/project" "$demo/data/sync_root/Demo Project"
fi
cd "$demo"

# The address of examples/demo/config.yml, unless the environment overrides it.
host=${SERVER_HOST:-127.0.0.1}
port=${SERVER_PORT:-9813}
url="http://$host:$port"
# Once the server answers /health, say where it serves and how to stop it.
# The watcher is detached (its parent exits at once), so that the server,
# which replaces this shell below, has no child of its own to reap; it gives
# up when the server is gone or has not answered within two minutes.
server=$$
(
  (
    for _ in $(seq 1 1200); do
      kill -0 "$server" 2> /dev/null || exit 0
      if curl -fs -o /dev/null --max-time 2 -H 'Host: localhost' "$url/health"; then
        cat <<MSG

syncsrv serves the demo on $url/ (Host: localhost or 127.0.0.1), process $server.
  Try:   curl -H 'Host: localhost' $url/health
         curl -H 'Host: localhost' $url/list_projects
  Data:  $PWD/data (sync root, index, logs)
  Stop:  Ctrl-C here, or kill -TERM $server
MSG
        exit 0
      fi
      sleep 0.1
    done
  ) &
)
exec ../../build-release/syncsrv -config .
