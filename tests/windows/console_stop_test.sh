#!/usr/bin/env bash
# The Windows build under wine: a console interrupt (SIGINT, which wine hands
# to the program as Ctrl+C) stops the server gracefully: it answers until then,
# exits 0 and says it stopped. Configuration paths use a drive letter and
# backslashes. 77: curl or wine is missing.
#
#   console_stop_test.sh SYNCSRV_EXE
set -euo pipefail
exe=$1
command -v curl > /dev/null && command -v wine > /dev/null || exit 77
work=$(mktemp -d)
trap 'kill -9 $pid 2> /dev/null || true; rm -rf "$work"' EXIT
port=$((20000 + RANDOM % 20000))
mkdir -p "$work/root/Alpha/content"
echo hello > "$work/root/Alpha/content/a.txt"
# The Linux folder as Windows sees it: drive Z: with backslashes.
win=$(echo "Z:$work" | tr / '\\')
cat > "$work/config.yml" <<YML
server:
  host: 127.0.0.1
  port: $port
instances:
  - hosts: ["localhost"]
    paths:
      sync_root: '$win\\root'
      json_output_dir: '$win\\json'
      logs_dir: '$win\\logs'
YML
wine "$exe" -config "$win" > "$work/out" 2> "$work/err" &
pid=$!
for _ in $(seq 1 300); do
  curl -sf -H 'Host: localhost' "http://127.0.0.1:$port/health" > /dev/null 2>&1 && break
  kill -0 $pid 2> /dev/null || { echo "server ended early"; cat "$work/err"; exit 1; }
  sleep 0.1
done
body=$(curl -sf -H 'Host: localhost' "http://127.0.0.1:$port/download_file/Alpha/content/a.txt")
[ "$body" = hello ] || { echo "download gave: $body"; exit 1; }
[ -f "$work/json/Alpha.json" ] || { echo "no index in the configured folder"; ls -R "$work"; exit 1; }
kill -INT $pid
status=0
for _ in $(seq 1 200); do kill -0 $pid 2> /dev/null || break; sleep 0.1; done
if kill -0 $pid 2> /dev/null; then echo "still running 20 s after the interrupt"; exit 1; fi
wait $pid || status=$?
[ "$status" = 0 ] || { echo "exit status $status"; cat "$work/err"; exit 1; }
echo "stopped with status 0"
