#!/usr/bin/env bash
# Write path: one 1 GiB upload through POST /upload (multipart parse, spill to a
# temp file, save) beside `cp` of the same file on the same disk.
# Usage: bench/upload/run.sh [size_mib]   (SYNCSRV_BIN may name a built binary)
set -euo pipefail
cd "$(dirname "$0")/../.."
size=${1:-1024}
bash scripts/install-deps.sh
if [ -z "${SYNCSRV_BIN:-}" ]; then
  bash scripts/build.sh build-release-upload Release -DSYNCSRV_TESTS=OFF -DSYNCSRV_BENCH=OFF > /dev/null
  SYNCSRV_BIN=$PWD/build-release-upload/syncsrv
fi
work=$(mktemp -d /var/tmp/syncsrv-upload.XXXXXX)
trap 'kill $pid 2>/dev/null || true; rm -rf "$work"' EXIT
port=$(( 20000 + RANDOM % 20000 ))
mkdir -p "$work/root/Proj/content" "$work/tmp"
head -c "$((size * 1024 * 1024))" /dev/urandom > "$work/big.bin"
cat > "$work/config.yml" <<CFG
server: {host: 127.0.0.1, port: $port}
security: {max_upload_size: 4294967296}
instances:
  - hosts: [localhost]
    paths: {sync_root: $work/root, json_output_dir: $work/json, logs_dir: $work/logs}
CFG
# Spilled upload parts go to TMPDIR: keep them on the same disk as the target.
(cd "$work" && TMPDIR="$work/tmp" exec "$SYNCSRV_BIN" -config . -no-watcher) &
pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/health" -H 'Host: localhost' && break; sleep 0.05; done
sync
t0=$(date +%s%N)
cp "$work/big.bin" "$work/copy.bin"
sync
t1=$(date +%s%N)
rm -f "$work/copy.bin"
sync
t2=$(date +%s%N)
curl -s -o "$work/answer.json" -H 'Host: localhost' -F path=Proj/content -F "files=@$work/big.bin" "http://127.0.0.1:$port/upload"
sync
t3=$(date +%s%N)
cmp -s "$work/big.bin" "$work/root/Proj/content/big.bin" || { echo "upload content differs"; exit 1; }
cp_ms=$(( (t1 - t0) / 1000000 )); up_ms=$(( (t3 - t2) / 1000000 ))
echo "answer: $(cat "$work/answer.json")"
awk -v s="$size" -v c="$cp_ms" -v u="$up_ms" 'BEGIN { printf "cp: %.0f MB/s (%d ms)  upload: %.0f MB/s (%d ms, incl. re-indexing)  ratio: %.2fx\n", s*1.048576/(c/1000), c, s*1.048576/(u/1000), u, c/u }'
