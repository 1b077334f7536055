#!/usr/bin/env bash
# What one 304 on /file_list costs the server, beside nginx answering the same
# index file with its open-file cache: processor time (perf stat task-clock of
# the server's processes while `wrk -t1 -c16` runs), system calls (strace -c -f)
# and heap allocations (a uprobe on libc's malloc), each per answered request.
# The tracers slow the servers down; only the per-request counts are read from
# their runs, the time per request comes from the untraced run.
#
#   bash bench/http/cost304.sh                 # builds build-release-bench
#   SYNCSRV_BIN=build-x/syncsrv DURATION=5 bash bench/http/cost304.sh
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
. "$here/lib.sh"

DURATION=${DURATION:-5}
bench_need nginx:nginx-light wrk:wrk curl:curl python3:python3 strace:strace perf:linux-perf
NGINX=$(bench_nginx_bin)
bench_build
bench_init syncsrv-cost304
bench_raise_nofile
T=$BENCH_DIR

# A project of 2,000 small files and its index.
port=$(bench_free_port)
bench_syncsrv_config "$T" "$port" "$T/root" "$T/json" "$T/logs"
bench_py mkfiles "$T/root/Alpha/content" 2000 64 20 f
S="http://127.0.0.1:$port"
bench_start "$T/syncsrv.log" "$SYNCSRV" -config "$T" -no-watcher
srv_pid=$BG_PID
bench_wait_http "$S/file_list/Alpha" -H "Host: localhost"

ngx_port=$(bench_free_port)
N="http://127.0.0.1:$ngx_port"
cat >"$T/nginx.conf" <<EOF
$(bench_nginx_main "$T/ngx")
worker_processes 2;
events { worker_connections 4096; }
http {
  access_log off;
  etag on;
  if_modified_since exact;
  open_file_cache max=1000 inactive=60s;
  open_file_cache_valid 60s;
  keepalive_requests 100000;
$(bench_nginx_temp_paths "$T/ngx")
  server {
    listen 127.0.0.1:$ngx_port;
    location = /file_list/Alpha { default_type application/json; alias $T/json/Alpha.json; }
  }
}
EOF
bench_start "$T/nginx.log" "$NGINX" -c "$T/nginx.conf" -g "daemon off;"
ngx_pid=$BG_PID
bench_wait_http "$N/file_list/Alpha"

etag_of() { curl -s -D - -o /dev/null "$@" | tr -d '\r' | awk 'tolower($1) == "etag:" {print $2}'; }
tag_s=$(etag_of -H "Host: localhost" "$S/file_list/Alpha")
tag_n=$(etag_of "$N/file_list/Alpha")

pids_of() {  # master pid: it and its children, comma-separated
  local kids
  kids=$(pgrep -P "$1" | paste -sd, - || true)
  [ -n "$kids" ] && echo "$1,$kids" || echo "$1"
}
requests() {  # wrk output: the request count
  awk '/requests in/ {print $1}'
}
# wrk for DURATION seconds with the tag; prints the request count.
run() {  # url tag host
  local url=$1 tag=$2 host=$3
  wrk -t1 -c16 -d"${DURATION}s" -H "Host: $host" -H "If-None-Match: $tag" "$url" | requests
}

libc=$(ldd "$SYNCSRV" | awk '/libc\.so/ {print $3}')
perf probe -q -d probe_libc:malloc 2>/dev/null || true
perf probe -q -x "$libc" malloc 2>/dev/null || bench_log "no malloc uprobe: allocations not counted"

measure() {  # name pids url tag host
  local name=$1 pids=$2 url=$3 tag=$4 host=$5 n cpu calls mallocs
  # Processor time.
  perf stat -e task-clock -x, -p "$pids" -o "$T/stat" -- sleep $((DURATION + 1)) &
  local ps=$!
  n=$(run "$url" "$tag" "$host")
  wait "$ps"
  cpu=$(awk -F, '/task-clock/ {print $1}' "$T/stat")
  # System calls.
  timeout -s INT $((DURATION + 2)) strace -c -f -o "$T/strace" -p "$pids" 2>/dev/null &
  ps=$!
  sleep 0.5
  local ns
  ns=$(run "$url" "$tag" "$host")
  wait "$ps" || true
  calls=$(awk '$NF == "total" {print $4}' "$T/strace")
  # Heap allocations.
  mallocs=nan
  if perf probe -l 2>/dev/null | grep -q probe_libc:malloc; then
    perf stat -e probe_libc:malloc -x, -p "$pids" -o "$T/mstat" -- sleep $((DURATION + 1)) &
    ps=$!
    local nm
    nm=$(run "$url" "$tag" "$host")
    wait "$ps"
    mallocs=$(awk -F, -v n="$nm" '/probe_libc:malloc/ {printf "%.1f", $1 / n}' "$T/mstat")
  fi
  awk -v name="$name" -v n="$n" -v cpu="$cpu" -v ns="$ns" -v calls="$calls" -v m="$mallocs" 'BEGIN {
    printf "%-8s %9.0f req/s  %6.2f us CPU/304  %5.2f syscalls/304  %6s mallocs/304\n",
      name, n / '"$DURATION"', cpu * 1000 / n, calls / ns, m }'
  sed -n '3,8p' "$T/strace" | awk -v ns="$ns" '{printf "           %-14s %.2f per 304\n", $NF, $4 / ns}'
}

echo "cost of one 304 on /file_list, wrk -t1 -c16, ${DURATION}s per run, $(date -u '+%Y-%m-%d %H:%M UTC')"
measure syncsrv "$(pids_of "$srv_pid")" "$S/file_list/Alpha" "$tag_s" localhost
measure nginx "$(pids_of "$ngx_pid")" "$N/file_list/Alpha" "$tag_n" "127.0.0.1:$ngx_port"
perf probe -q -d probe_libc:malloc 2>/dev/null || true
