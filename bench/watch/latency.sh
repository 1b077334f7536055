#!/usr/bin/env bash
# Watch latency: time from a file written on disk to the change feed's new
# revision, over N changes, for a given debounce. Usage:
#   bench/watch/latency.sh [debounce_seconds] [changes]
# Builds a Release syncsrv in build-release-watch (no tests) unless SYNCSRV_BIN is set.
set -euo pipefail
cd "$(dirname "$0")/../.."
debounce=${1:-2}
changes=${2:-50}
bash scripts/install-deps.sh
if [ -z "${SYNCSRV_BIN:-}" ]; then
  bash scripts/build.sh build-release-watch Release -DSYNCSRV_TESTS=OFF -DSYNCSRV_BENCH=OFF > /dev/null
  SYNCSRV_BIN=$PWD/build-release-watch/syncsrv
fi
work=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; rm -rf "$work"' EXIT
port=$(( 20000 + RANDOM % 20000 ))
mkdir -p "$work/root/Alpha/content"
cat > "$work/config.yml" <<CFG
server: {host: 127.0.0.1, port: $port}
watcher: {debounce_seconds: $debounce}
instances:
  - hosts: [localhost]
    paths: {sync_root: $work/root, json_output_dir: $work/json, logs_dir: $work/logs}
CFG
(cd "$work" && exec "$SYNCSRV_BIN" -config .) &
pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/health" -H 'Host: localhost' && break; sleep 0.05; done
sleep 1  # let the initial refresh settle
rev=0
samples=()
for i in $(seq "$changes"); do
  start=$(date +%s%N)
  echo "change $i" > "$work/root/Alpha/content/file$i.txt"
  body=$(curl -s "http://127.0.0.1:$port/changes?since=$rev&wait=30" -H 'Host: localhost')
  end=$(date +%s%N)
  rev=$(sed -E 's/.*"revision":([0-9]+).*/\1/' <<< "$body")
  samples+=($(( (end - start) / 1000000 )))
done
sorted=($(printf '%s\n' "${samples[@]}" | sort -n))
n=${#sorted[@]}
p50=${sorted[$(( n / 2 ))]}
p99=${sorted[$(( (n * 99 + 99) / 100 - 1 ))]}
echo "debounce=${debounce}s changes=$n p50=${p50}ms p99=${p99}ms max=${sorted[$((n-1))]}ms (includes one curl start per sample)"
