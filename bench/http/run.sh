#!/usr/bin/env bash
# HTTP benchmarks of syncsrv against nginx, on loopback:
#  - one 1 GiB download (curl), and wrk with 8 connections on a 1 MiB file;
#  - revalidation: wrk with 64 connections sending If-None-Match with the current
#    tag to /file_list/Alpha (a 304 each);
#  - long-poll scale: 10,000 waiting /changes requests, RSS and threads while they
#    wait, then one POST /mkdir and the latency of every answer.
# Installs what is missing from Debian, builds a Release syncsrv in
# build-release-bench, makes its fixtures in a temporary directory and removes
# them afterwards (KEEP=1 keeps them). Prints a table with ratios. bench/run.sh
# measures these and more against their anchors, one line per figure; this
# script keeps the long-poll details.
#
# Environment: ROUNDS (turns each server takes, 3), DURATION (seconds of each
# wrk run, 5), REPEAT (large downloads per server and round, 3), LP_CONNS
# (10000), LARGE_MIB (size of the large file, 1024), BENCH_TMP (parent of the
# temporary directory, /var/tmp), SYNCSRV_BIN (a built server to measure
# instead of building one).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
. "$here/../lib.sh"
DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-3}
REPEAT=${REPEAT:-3}
LP_CONNS=${LP_CONNS:-10000}
LARGE_MIB=${LARGE_MIB:-1024}
log() { bench_log "$@"; }

bench_need nginx:nginx-light wrk:wrk curl:curl g++:g++ python3:python3
NGINX=$(bench_nginx_bin)
bench_build
bench_init syncsrv-http-bench
tmp=$BENCH_DIR
# The server and the long-poll client hold one descriptor per waiter.
bench_raise_nofile

log "building the long-poll client"
g++ -O2 -std=c++2b -Wall -Wextra -o "$tmp/longpoll_client" "$here/longpoll_client.cpp"

# ---- fixtures ----
log "making fixtures in $tmp"
content="$tmp/data/sync_root/Alpha/content"
mkdir -p "$content" "$tmp/data/sync_json" "$tmp/data/logs" "$tmp/nginx"
head -c $((LARGE_MIB << 20)) /dev/urandom >"$content/large.bin"
head -c $((1 << 20)) /dev/urandom >"$content/small.bin"

srv_port=$(bench_free_port)
ngx_port=$(bench_free_port)
while [ "$ngx_port" = "$srv_port" ]; do ngx_port=$(bench_free_port); done

bench_syncsrv_config "$tmp" "$srv_port" "$tmp/data/sync_root" "$tmp/data/sync_json" "$tmp/data/logs"

cat >"$tmp/nginx.conf" <<NGINX_CONF
$(bench_nginx_main "$tmp/nginx")
worker_processes 2;
events { worker_connections 4096; }
http {
  sendfile on;
  access_log off;
  keepalive_requests 1000000;
  default_type application/octet-stream;
$(bench_nginx_temp_paths "$tmp/nginx")
  server {
    listen 127.0.0.1:$ngx_port;
    location /download_file/Alpha/ { alias $tmp/data/sync_root/Alpha/; }
    location = /file_list/Alpha { default_type application/json; alias $tmp/data/sync_json/Alpha.json; }
  }
}
NGINX_CONF

# ---- servers ----
log "starting syncsrv on 127.0.0.1:$srv_port"
bench_start "$tmp/syncsrv.log" "$SYNCSRV" -config "$tmp" -no-watcher
srv_pid=$BG_PID
log "starting nginx on 127.0.0.1:$ngx_port"
bench_start "$tmp/nginx/stdout.log" "$NGINX" -p "$tmp/nginx" -c "$tmp/nginx.conf" -g 'daemon off;'

S="http://127.0.0.1:$srv_port"
N="http://127.0.0.1:$ngx_port"
H="Host: localhost"
bench_wait_http "$S/health" -H "$H"
# The start-up refresh hashes the large file; the index must exist before nginx can serve it.
bench_wait_http "$S/file_list/Alpha" -H "$H"
for _ in $(seq 1 600); do [ -s "$tmp/data/sync_json/Alpha.json" ] && break; sleep 0.1; done
bench_wait_http "$N/file_list/Alpha"

small_path=/download_file/Alpha/content/small.bin
large_path=/download_file/Alpha/content/large.bin
# Same bytes from both servers.
for p in $small_path /file_list/Alpha; do
  a=$(curl -s -H "$H" "$S$p" | md5sum)
  b=$(curl -s "$N$p" | md5sum)
  [ "$a" = "$b" ] || { log "servers disagree on $p"; exit 1; }
done

# ---- long-poll scale (first, on a fresh process) ----
log "long poll: $LP_CONNS waiting requests"
lp_load=$(bench_loadavg)
lp_out=$("$tmp/longpoll_client" -port "$srv_port" -pid "$srv_pid" -conns "$LP_CONNS" -wait 110 -dirname lp-bench || true)
printf '%s\n' "$lp_out" >&2
lp=$(printf '%s\n' "$lp_out" | grep '^RESULT' || true)
lpv() { printf '%s\n' "$lp" | tr ' ' '\n' | sed -n "s/^$1=//p"; }

# ---- downloads and revalidation ----
# The machine may be shared: the two servers take turns, ROUNDS times, and each
# figure is the median of its rounds, so that a burst of outside load hits both.
median() { bench_median; }
dl_rate() {  # url [curl args]: bytes per second of one download
  local url=$1
  shift
  curl -s -o /dev/null -w '%{speed_download}\n' "$@" "$url"
}
wrk_rps() {  # connections url [wrk args]: requests per second
  local c=$1 url=$2
  shift 2
  local out
  out=$(wrk -t 2 -c "$c" -d "${DURATION}s" "$@" "$url")
  printf '%s\n' "$out" >&2
  if printf '%s\n' "$out" | grep -q 'Non-2xx or 3xx'; then log "wrk saw error answers on $url"; fi
  printf '%s\n' "$out" | awk '/^Requests\/sec:/ {print $2}'
}
etag_of() { curl -s -D - -o /dev/null "$@" | tr -d '\r' | awk 'tolower($1)=="etag:" {print $2}'; }
tag_s=$(etag_of -H "$H" "$S/file_list/Alpha")
tag_n=$(etag_of "$N/file_list/Alpha")
code_s=$(curl -s -o /dev/null -w '%{http_code}' -H "$H" -H "If-None-Match: $tag_s" "$S/file_list/Alpha")
code_n=$(curl -s -o /dev/null -w '%{http_code}' -H "If-None-Match: $tag_n" "$N/file_list/Alpha")
[ "$code_s" = 304 ] && [ "$code_n" = 304 ] || { log "expected 304 from both, got $code_s and $code_n"; exit 1; }

cat "$content/large.bin" >/dev/null  # into the page cache
samples="$tmp/samples"
: >"$samples"
for round in $(seq 1 "$ROUNDS"); do
  log "round $round of $ROUNDS: $LARGE_MIB MiB download x$REPEAT, wrk -c 8 on 1 MiB, wrk -c 64 revalidation (${DURATION}s each)"
  for _ in $(seq 1 "$REPEAT"); do
    echo "large_s $(dl_rate "$S$large_path" -H "$H")" >>"$samples"
    echo "large_n $(dl_rate "$N$large_path")" >>"$samples"
  done
  echo "small_s $(wrk_rps 8 "$S$small_path" -H "$H")" >>"$samples"
  echo "small_n $(wrk_rps 8 "$N$small_path")" >>"$samples"
  echo "reval_s $(wrk_rps 64 "$S/file_list/Alpha" -H "$H" -H "If-None-Match: $tag_s")" >>"$samples"
  echo "reval_n $(wrk_rps 64 "$N/file_list/Alpha" -H "If-None-Match: $tag_n")" >>"$samples"
done
pick() { awk -v k="$1" '$1 == k {print $2}' "$samples" | median; }
all() { awk -v k="$1" '$1 == k {printf "%s%.0f", (n++ ? " " : ""), $2 / (k ~ /^large/ ? 1048576 : 1)}' "$samples"; }
large_s=$(pick large_s)
large_n=$(pick large_n)
small_s=$(pick small_s)
small_n=$(pick small_n)
reval_s=$(pick reval_s)
reval_n=$(pick reval_n)

# ---- table ----
mib() { awk -v b="$1" 'BEGIN {printf "%.1f", b / 1048576}'; }
echo
bench_header
bench_row "$LARGE_MIB MiB download" "$(mib "$large_s")" "$(mib "$large_n")" "MiB/s" ">=0.9x" nginx
bench_row "1 MiB file, wrk -c 8" "$small_s" "$small_n" "req/s" ">=0.8x" nginx
bench_row "304 /file_list/Alpha, wrk -c 64" "$reval_s" "$reval_n" "req/s" ">=0.7x" nginx
printf 'samples (syncsrv | nginx): large MiB/s %s | %s; 1 MiB req/s %s | %s; 304 req/s %s | %s\n' \
  "$(all large_s)" "$(all large_n)" "$(all small_s)" "$(all small_n)" "$(all reval_s)" "$(all reval_n)"
printf 'medians of %s rounds; load average at the end: %s\n' "$ROUNDS" "$(bench_loadavg)"
echo
if [ -n "$lp" ]; then
  conns=$(lpv conns)
  per=$(awk -v a="$(lpv rss_before_kib)" -v b="$(lpv rss_waiting_kib)" -v n="$conns" 'BEGIN {printf "%.2f", (b - a) / n}')
  verdict() { awk -v v="$1" -v g="$2" 'BEGIN {print (v >= 0 && v <= g) ? "met" : "MISSED"}'; }
  printf 'long poll, %s waiting /changes?wait=110 (failed %s, answered early %s; load average before: %s)\n' \
    "$conns" "$(lpv failed)" "$(lpv early)" "$lp_load"
  printf '  %-34s %10s KiB -> %s KiB\n' "server RSS before -> waiting" "$(lpv rss_before_kib)" "$(lpv rss_waiting_kib)"
  printf '  %-34s %10s KiB   goal <= 4 KiB  %s\n' "RSS growth per waiter" "$per" "$(verdict "$per" 4)"
  printf '  %-34s %10s -> %s -> %s  %s\n' "server threads before/waiting/after" "$(lpv threads_before)" \
    "$(lpv threads_waiting)" "$(lpv threads_after)" \
    "$([ "$(lpv threads_waiting)" -le $(( $(lpv threads_before) + 2 )) ] && echo 'no thread per waiter' || echo 'MISSED')"
  printf '  %-34s %10s of %s\n' "answered after the change" "$(lpv answered)" "$conns"
  printf '  %-34s %10s ms\n' "/mkdir answered after" "$(lpv mkdir_ms)"
  printf '  %-34s %10s ms\n' "server CPU time for the answers" "$(lpv wake_cpu_ms)"
  printf '  %-34s %10s ms\n' "latency from the change, p50" "$(lpv p50_ms)"
  printf '  %-34s %10s ms   goal < 500 ms  %s\n' "latency from the change, p99" "$(lpv p99_ms)" "$(verdict "$(lpv p99_ms)" 500)"
  printf '  %-34s %10s ms   goal <= 1000 ms %s\n' "latency from the change, max" "$(lpv max_ms)" \
    "$([ "$(lpv answered)" = "$conns" ] && verdict "$(lpv max_ms)" 1000 || echo MISSED)"
else
  echo "long poll: the client reported no result (see above)"
fi
