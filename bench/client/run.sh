#!/usr/bin/env bash
# Propagation to many watching sync clients: starts syncsrv on loopback with a
# project of a few files (watcher debounce 1 s), runs bench_client_propagation
# with CLIENTS watch loops in one process, rewrites one file and prints p50,
# p99 and the last client's time until it holds the new content. The figures
# include the server's debounce of a write (1 s).
#
# Environment: BUILD (a build directory holding syncsrv and
# bench/bench_client_propagation; default build-release-bench), CLIENTS (1000),
# PORT (19890), ANONYMOUS=1 (send no client id), KEEP=1 (keep the fixture).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
BUILD=${BUILD:-$top/build-release-bench}
CLIENTS=${CLIENTS:-1000}
PORT=${PORT:-19890}
tmp=$(mktemp -d /var/tmp/syncsrv-propagation.XXXXXX)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ "${KEEP:-0}" = 1 ] || rm -rf "$tmp"
}
trap cleanup EXIT

mkdir -p "$tmp/root/Bench/content/docs"
for i in $(seq 1 20); do head -c 4096 /dev/urandom > "$tmp/root/Bench/content/docs/file$i.bin"; done
echo "first version" > "$tmp/root/Bench/content/shared.txt"
cat > "$tmp/config.yml" <<YML
instances:
  - hosts: [localhost]
    paths:
      sync_root: $tmp/root
      json_output_dir: $tmp/json
      logs_dir: $tmp/logs
watcher:
  debounce_seconds: 1
YML
(cd "$tmp" && SERVER_PORT=$PORT exec "$BUILD/syncsrv" >"$tmp/server.log" 2>&1) &
server_pid=$!
for _ in $(seq 1 100); do
  (echo >/dev/tcp/127.0.0.1/"$PORT") 2>/dev/null && break
  sleep 0.1
done
args=(--clients "$CLIENTS" --host localhost)
[ "${ANONYMOUS:-0}" = 1 ] && args+=(--anonymous)
"$BUILD/bench/bench_client_propagation" "http://127.0.0.1:$PORT" Bench "$tmp/root/Bench/content/shared.txt" \
  content/shared.txt "${args[@]}"
