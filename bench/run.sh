#!/usr/bin/env bash
# syncsrv against its anchors, one line per figure:
#
#   hash-mixed  first index of a mixed 1 GiB tree (48 x 16 MiB, 240 x 1 MiB,
#               4096 x 4 KiB), page cache warm, GB/s  vs  openssl speed sha256, 2 processes
#   hash-64     the same with 64 x 16 MiB
#   download    one 1 GiB download (curl, loopback), MiB/s  vs  nginx, sendfile + tcp_nopush
#   wrk         1 MiB file, wrk -t2 -c8, req/s  vs  nginx
#   304         /file_list with the current tag, wrk -t2 -c64, req/s  vs  nginx, etag +
#               if_modified_since exact + open_file_cache (valid 60 s)
#   upload      1 GiB multipart upload (curl -F) until the 201, MiB/s  vs  nginx storing
#               the same body with PUT
#   start       exec to the first 200 on /health with 100,000 files indexed (watcher on,
#               and -no-watcher), ms  vs  nginx
#   rss         idle RSS, one instance, MB  vs  nginx master + workers
#   longpoll    5,000 waiting /changes: RSS per waiter (KiB), then one POST /mkdir and
#               the p99 and last answer (ms)  vs  nginx + Nchan long-poll subscribers
#
# Both sides take turns, ROUNDS times; each figure is the median of its rounds, so
# that a burst of outside load hits both. The load average beside each figure is
# read when it is printed.
#
# Environment:
#   QUICK=1      small fixtures, 1 round, short wrk runs: for trying the script
#   ROUNDS       turns each side takes (3; QUICK 1)
#   ONLY         figures to run, by name above, e.g. ONLY="hash download"
#                ("hash" selects hash-mixed and hash-64)
#   SYNCSRV_BIN  a built server to measure instead of building build-release-bench
#   KEEP=1       keep the fixtures (in ${BENCH_TMP:-/var/tmp}/syncsrv-bench.*)
#   DURATION     seconds of each wrk run (5; QUICK 2)
#   REPEAT       downloads per side and round (3; QUICK 1)
#   LP_CONNS     waiting long polls (5000; QUICK 1000)
#   BASELINE_BIN another build of syncsrv (an earlier commit): the 304 figure
#                then also runs it on the same files, in the same rounds, and
#                prints this build against it (the cost of a change on the hot path)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
. "$here/lib.sh"

QUICK=${QUICK:-0}
if [ "$QUICK" = 1 ]; then
  ROUNDS=${ROUNDS:-1}
  DURATION=${DURATION:-2}
  REPEAT=${REPEAT:-1}
  LP_CONNS=${LP_CONNS:-1000}
  scale=16          # hash trees of 64 MiB
  xfer_mib=128      # download and upload
  start_files=10000
  ssl_seconds=1
  settle=1          # seconds a server idles before its RSS is read
else
  ROUNDS=${ROUNDS:-3}
  DURATION=${DURATION:-5}
  REPEAT=${REPEAT:-3}
  LP_CONNS=${LP_CONNS:-5000}
  scale=1
  xfer_mib=1024
  start_files=100000
  ssl_seconds=3
  settle=3
fi
start_folders=1000
MiB=1048576

figures="hash-mixed hash-64 download wrk 304 upload start rss longpoll"
ONLY=${ONLY:-}
for w in $ONLY; do
  ok=0
  for f in $figures; do [ "$w" = "$f" ] || [ "$w" = "${f%%-*}" ] && ok=1; done
  [ "$ok" = 1 ] || bench_die "ONLY: unknown figure '$w' (figures: $figures)"
done
want() {  # figure: selected by ONLY (or ONLY empty)
  [ -z "$ONLY" ] && return 0
  local w
  for w in $ONLY; do [ "$w" = "$1" ] || [ "$w" = "${1%%-*}" ] && return 0; done
  return 1
}
size_label() { [ "$1" -ge 1024 ] && echo "$(($1 / 1024)) GiB" || echo "$1 MiB"; }

# ---- tools, build, temporary directory ----
bench_need nginx:nginx-light wrk:wrk hyperfine:hyperfine curl:curl python3:python3 openssl:openssl \
  g++:g++ cmp:diffutils
bench_need_pkg libnginx-mod-nchan
NGINX=$(bench_nginx_bin)
NCHAN_SO=$(dpkg -L libnginx-mod-nchan | grep '/ngx_nchan_module\.so$' | head -n1)
[ -f "$NCHAN_SO" ] || bench_die "libnginx-mod-nchan has no ngx_nchan_module.so"
bench_build
bench_init syncsrv-bench
bench_raise_nofile
T=$BENCH_DIR
H="Host: localhost"

samples="$T/samples"
: >"$samples"
sample() { echo "$1 $2" >>"$samples"; }  # key value
# take KEY CMD...: CMD's output as a sample of KEY; a failing CMD stops the run
# (a command substitution in an argument would not).
take() {
  local key=$1 v
  shift
  v=$("$@")
  [ -n "$v" ] || bench_die "no value for $key"
  sample "$key" "$v"
}
med() { awk -v k="$1" '$1 == k {print $2}' "$samples" | bench_median; }
all() { awk -v k="$1" '$1 == k {printf "%s%s", (n++ ? " " : ""), $2}' "$samples"; }
detail() { bench_log "samples $1: syncsrv $(all "$2") | anchor $(all "$3")"; }

echo "syncsrv benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, $ROUNDS round(s), median of the rounds"
echo "server: $SYNCSRV; anchors: $("$NGINX" -v 2>&1 | sed 's/^nginx version: //'), $(openssl version | cut -d' ' -f1-2)"
if [ "$QUICK" = 1 ]; then
  echo "QUICK=1: small fixtures (64 MiB hash trees, $xfer_mib MiB transfers, $start_files-file index, $LP_CONNS polls), $ROUNDS round(s), ${DURATION}s wrk runs: for trying the script, not for judging"
fi
bench_header

# A server of one instance: its directory holds config.yml, root/, json/, logs/, tmp/.
make_instance() {  # dir
  bench_syncsrv_config "$1" "$(bench_free_port)" "$1/root" "$1/json" "$1/logs"
  mkdir -p "$1/tmp"
}
port_of() { sed -n 's/^server: {host: 127.0.0.1, port: \([0-9]*\)}$/\1/p' "$1/config.yml"; }
# Spilled upload parts go to TMPDIR: keep them on the same disk as the target.
syncsrv_argv() { srv_argv=(env "TMPDIR=$1/tmp" "$SYNCSRV" -config "$1"); }  # dir
start_syncsrv() {  # dir [flags]: started, /health answers; pid in BG_PID
  local d=$1
  shift
  syncsrv_argv "$d"
  bench_start "$d/syncsrv.log" "${srv_argv[@]}" "$@"
  bench_wait_http "http://127.0.0.1:$(port_of "$d")/health" -H "$H"
}
nginx_pids() {  # master pid: master and its workers, comma-separated
  local w
  w=$(pgrep -P "$1" | paste -sd, -)
  [ -n "$w" ] || bench_die "nginx $1 has no worker processes"
  echo "$1,$w"
}
tree_bytes() { find "$1" -type f -printf '%s\n' | awk '{s += $1} END {printf "%.0f", s}'; }
tree_files() { find "$1" -type f | wc -l; }

# ---- 1, 2: first index of a tree vs openssl ----
# openssl's figure is in 1000s of bytes per second, from its sha256 line.
ssl_gbs() {
  local v
  v=$(openssl speed -evp sha256 -bytes 32768 -multi 2 -seconds "$ssl_seconds" 2>/dev/null |
    awk '$1 == "sha256" {v = $NF} END {sub(/k$/, "", v); print v}')
  [ -n "$v" ] || bench_die "no sha256 line from openssl speed"
  awk -v k="$v" 'BEGIN {printf "%.4f", k * 1000 / 1e9}'
}
# Seconds from exec until the project index exists, with an empty index folder
# and a warm page cache; GB/s of content.
hash_ours() {  # dir bytes
  local d=$1 t
  find "$d/root" -type f -exec cat {} + >/dev/null
  rm -rf "$d/json" "$d/logs"
  mkdir -p "$d/json" "$d/logs"
  syncsrv_argv "$d"
  t=$(bench_py until-file "$d/syncsrv.log" "$d/json/Proj.json" 600 -- "${srv_argv[@]}" -no-watcher)
  awk -v b="$2" -v t="$t" 'BEGIN {printf "%.4f", b / t / 1e9}'
}
# `openssl dgst -sha256` over the same files, warm, as two processes side by
# side (every other file each, so both get big and small ones); GB/s.
dgst_pair_gbs() {  # dir bytes
  local d=$1 list t0 t1
  list="$T/dgst-files"
  find "$d/root/Proj/content" -type f | sort >"$list"
  find "$d/root" -type f -exec cat {} + >/dev/null
  t0=$(date +%s%N)
  awk 'NR % 2 == 1' "$list" | xargs -d '\n' openssl dgst -sha256 >/dev/null &
  awk 'NR % 2 == 0' "$list" | xargs -d '\n' openssl dgst -sha256 >/dev/null
  wait
  t1=$(date +%s%N)
  awk -v b="$2" -v t=$((t1 - t0)) 'BEGIN {printf "%.4f", b / t}'
}
hash_figure() {  # key label
  local key=$1 d="$T/$1" bytes files r o a p
  bytes=$(tree_bytes "$d/root")
  files=$(tree_files "$d/root")
  for r in $(seq 1 "$ROUNDS"); do
    a=$(ssl_gbs)
    p=$(dgst_pair_gbs "$d" "$bytes")
    o=$(hash_ours "$d" "$bytes")
    [ "$r" = 1 ] && bench_py check-index "$d/json/Proj.json" "$d/root/Proj/content" "$files"
    bench_log "$key round $r: syncsrv $o GB/s, openssl speed $a GB/s, openssl dgst pair $p GB/s"
    sample "${key}_s" "$o"
    sample "${key}_a" "$a"
    sample "${key}_p" "$p"
  done
  detail "$key" "${key}_s" "${key}_a"
  detail "$key" "${key}_s" "${key}_p"
  bench_row "$2" "$(med "${key}_s")" "$(med "${key}_a")" GB/s ">=0.90x" openssl
  bench_row "$2" "$(med "${key}_s")" "$(med "${key}_p")" GB/s ">=1.0x" "dgst pair"
}
if want hash-mixed; then
  d="$T/hash-mixed"
  bench_log "making the mixed tree in $d"
  make_instance "$d"
  c="$d/root/Proj/content"
  bench_py mkfiles "$c/large" $((48 / scale)) $((16 * MiB)) 0 l
  bench_py mkfiles "$c/medium" $((240 / scale)) $MiB 8 m
  bench_py mkfiles "$c/small" $((4096 / scale)) 4096 32 s
  hash_figure hash-mixed "hash mixed $(size_label $((1024 / scale)))"
  rm -rf "$d/root"
fi
if want hash-64; then
  d="$T/hash-64"
  bench_log "making $((64 / scale)) files of 16 MiB in $d"
  make_instance "$d"
  bench_py mkfiles "$d/root/Proj/content/big" $((64 / scale)) $((16 * MiB)) 0 b
  hash_figure hash-64 "hash $((64 / scale)) x 16 MiB"
  rm -rf "$d/root"
fi

# ---- 3 to 6: one syncsrv and one nginx serving the same files ----
if want download || want wrk || want 304 || want upload; then
  d="$T/http"
  bench_log "making the download fixtures in $d"
  make_instance "$d"
  c="$d/root/Proj/content"
  mkdir -p "$c" "$d/root/Up/content" "$d/ngx-up"
  large="$c/large.bin"
  bench_py mkfiles "$c" 1 $((xfer_mib * MiB)) 0 large
  mv "$c/large000000.bin" "$large"
  bench_py mkfiles "$c" 1 $MiB 0 small
  mv "$c/small000000.bin" "$c/small.bin"
  xfer_bytes=$((xfer_mib * MiB))
  S="http://127.0.0.1:$(port_of "$d")"
  start_syncsrv "$d" -no-watcher
  srv_pid=$BG_PID
  bench_wait_http "$S/file_list/Proj" -H "$H"
  for _ in $(seq 1 600); do [ -s "$d/json/Proj.json" ] && break; sleep 0.1; done
  [ -s "$d/json/Proj.json" ] || bench_die "no index of Proj"

  ngx="$d/nginx"
  ngx_port=$(bench_free_port)
  N="http://127.0.0.1:$ngx_port"
  # Uploads: `return 201` would answer without storing the body (nginx discards
  # it), so the anchor is a WebDAV PUT, which reads the whole body into a file
  # under client_body_temp_path, renames it into place and only then answers
  # 201. It receives the same multipart body that syncsrv parses.
  cat >"$ngx.conf" <<EOF
$(bench_nginx_main "$ngx")
worker_processes 2;
worker_rlimit_nofile 65536;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  default_type application/octet-stream;
$(bench_nginx_temp_paths "$ngx")
  server {
    listen 127.0.0.1:$ngx_port;
    location /download_file/Proj/ { alias $d/root/Proj/; }
    location = /file_list/Proj {
      default_type application/json;
      etag on;
      if_modified_since exact;
      # The anchor the external benchmark uses: descriptors and validators
      # kept for a minute without a stat per request.
      open_file_cache max=1000 inactive=60s;
      open_file_cache_valid 60s;
      alias $d/json/Proj.json;
    }
    location /up/ {
      root $d/ngx-up;
      dav_methods PUT;
      create_full_put_path on;
      client_body_in_file_only on;
      client_body_buffer_size 128k;
      client_max_body_size 0;
    }
  }
}
EOF
  bench_start "$ngx.log" "$NGINX" -p "$ngx" -c "$ngx.conf" -g 'daemon off;'
  ngx_pid=$BG_PID
  bench_wait_http "$N/file_list/Proj"

  # Both serve the same bytes.
  for p in /download_file/Proj/content/small.bin /file_list/Proj; do
    a=$(curl -sf -H "$H" "$S$p" | md5sum)
    b=$(curl -sf "$N$p" | md5sum)
    [ "$a" = "$b" ] || bench_die "syncsrv and nginx disagree on $p"
  done
fi

dl_mibs() {  # url [curl args]: MiB/s of one download of the large file, checked
  local out code size speed
  out=$(curl -s -o /dev/null -w '%{http_code} %{size_download} %{speed_download}' "$@")
  read -r code size speed <<<"$out"
  [ "$code" = 200 ] && [ "$size" = "$xfer_bytes" ] || bench_die "download of $1: status $code, $size of $xfer_bytes bytes"
  awk -v s="$speed" 'BEGIN {printf "%.1f", s / 1048576}'
}
if want download; then
  label="$(size_label "$xfer_mib") download"
  cat "$large" >/dev/null
  for r in $(seq 1 "$ROUNDS"); do
    for _ in $(seq 1 "$REPEAT"); do
      take dl_s dl_mibs "$S/download_file/Proj/content/large.bin" -H "$H"
      take dl_a dl_mibs "$N/download_file/Proj/content/large.bin"
    done
    bench_log "download round $r: syncsrv $(all dl_s) | nginx $(all dl_a) MiB/s"
  done
  bench_row "$label" "$(med dl_s)" "$(med dl_a)" MiB/s ">=1.0x" nginx
fi

wrk_rps() {  # connections url [wrk args]: requests per second, no error answers
  local c=$1 url=$2 out
  shift 2
  out=$(wrk -t 2 -c "$c" -d "${DURATION}s" "$@" "$url")
  printf '%s\n' "$out" | sed 's/^/   wrk: /' >&2
  if printf '%s\n' "$out" | grep -qE 'Non-2xx or 3xx|Socket errors'; then
    bench_die "wrk saw errors on $url"
  fi
  printf '%s\n' "$out" | awk '/^Requests\/sec:/ {print $2}'
}
if want wrk; then
  small=/download_file/Proj/content/small.bin
  for r in $(seq 1 "$ROUNDS"); do
    take wrk_s wrk_rps 8 "$S$small" -H "$H"
    take wrk_a wrk_rps 8 "$N$small"
    bench_log "wrk 1 MiB round $r: syncsrv $(all wrk_s) | nginx $(all wrk_a) req/s"
  done
  bench_row "1 MiB file, wrk -t2 -c8" "$(med wrk_s)" "$(med wrk_a)" req/s ">=1.0x" nginx
fi

etag_of() { curl -s -D - -o /dev/null "$@" | tr -d '\r' | awk 'tolower($1) == "etag:" {print $2}'; }
check_304() {  # tag url [curl args]
  local tag=$1 url=$2 code
  shift 2
  code=$(curl -s -o /dev/null -w '%{http_code}' -H "If-None-Match: $tag" "$@" "$url")
  [ "$code" = 304 ] || bench_die "$url with If-None-Match $tag answered $code, not 304"
}
if want 304; then
  tag_s=$(etag_of -H "$H" "$S/file_list/Proj")
  tag_a=$(etag_of "$N/file_list/Proj")
  [ -n "$tag_s" ] && [ -n "$tag_a" ] || bench_die "no ETag on /file_list/Proj (syncsrv '$tag_s', nginx '$tag_a')"
  check_304 "$tag_s" "$S/file_list/Proj" -H "$H"
  check_304 "$tag_a" "$N/file_list/Proj"
  if [ -n "${BASELINE_BIN:-}" ]; then
    # The baseline serves the same sync root with index files of its own.
    b="$d/baseline"
    bench_syncsrv_config "$b" "$(bench_free_port)" "$d/root" "$b/json" "$b/logs"
    mkdir -p "$b/tmp"
    B="http://127.0.0.1:$(port_of "$b")"
    bench_start "$b/syncsrv.log" env "TMPDIR=$b/tmp" "$BASELINE_BIN" -config "$b" -no-watcher
    base_pid=$BG_PID
    bench_wait_http "$B/file_list/Proj" -H "$H"
    tag_b=$(etag_of -H "$H" "$B/file_list/Proj")
    check_304 "$tag_b" "$B/file_list/Proj" -H "$H"
  fi
  for r in $(seq 1 "$ROUNDS"); do
    take reval_s wrk_rps 64 "$S/file_list/Proj" -H "$H" -H "If-None-Match: $tag_s"
    take reval_a wrk_rps 64 "$N/file_list/Proj" -H "If-None-Match: $tag_a"
    if [ -n "${BASELINE_BIN:-}" ]; then
      take reval_b wrk_rps 64 "$B/file_list/Proj" -H "$H" -H "If-None-Match: $tag_b"
    fi
    bench_log "304 round $r: syncsrv $(all reval_s) | nginx $(all reval_a) | baseline $(all reval_b) req/s"
  done
  # Still the same tags: every answer above was a 304.
  check_304 "$tag_s" "$S/file_list/Proj" -H "$H"
  check_304 "$tag_a" "$N/file_list/Proj"
  bench_row "304 /file_list, wrk -t2 -c64" "$(med reval_s)" "$(med reval_a)" req/s ">=0.9x" nginx
  if [ -n "${BASELINE_BIN:-}" ]; then
    check_304 "$tag_b" "$B/file_list/Proj" -H "$H"
    bench_row "304 /file_list, this build vs BASELINE_BIN" "$(med reval_s)" "$(med reval_b)" req/s ">=0.97x" baseline
    kill "$base_pid" 2>/dev/null || true
  fi
fi

# One multipart upload of the large file, timed to the answer; the stored file
# is compared with the original and removed.
upload_ours() {  # round
  local name="up-$1.bin" out code t stored="$d/root/Up/content/up-$1.bin" listed
  sync
  out=$(curl -s -o "$d/answer.json" -w '%{http_code} %{time_total}' -H "$H" \
    -F path=Up/content -F "files=@$large;filename=$name" "$S/upload")
  read -r code t <<<"$out"
  [ "$code" = 201 ] || bench_die "upload answered $code: $(cat "$d/answer.json")"
  cmp -s "$large" "$stored" || bench_die "the uploaded file differs from the original"
  # The server indexes the new file after answering; that must not overlap
  # the other side's turn.
  listed=0
  for _ in $(seq 1 1200); do
    if grep -qE "[\"/]$name\"" "$d/json/Up.json" 2>/dev/null; then
      listed=1
      break
    fi
    sleep 0.1
  done
  [ "$listed" = 1 ] || bench_die "Up.json does not list $name after 120 s"
  rm -f "$stored"
  awk -v b="$xfer_bytes" -v t="$t" 'BEGIN {printf "%.1f", b / t / 1048576}'
}
upload_nginx() {  # round
  local name="up-$1.bin" out code t sent stored="$d/ngx-up/up/up-$1.bin" off t0 t1
  sync
  out=$(curl -s -o /dev/null -w '%{http_code} %{time_total} %{size_upload}' -X PUT \
    -F path=Up/content -F "files=@$large;filename=$name" "$N/up/$name")
  read -r code t sent <<<"$out"
  [ "$code" = 201 ] || [ "$code" = 204 ] || bench_die "nginx PUT answered $code"
  [ "$(stat -c %s "$stored")" = "$sent" ] || bench_die "nginx stored $(stat -c %s "$stored") of $sent bytes"
  off=$(bench_py part-offset "$stored")
  # The same durability as ours: the file and its folder on disk before the
  # answer counts. nginx cannot sync, so the sync is timed after its answer.
  t0=$(date +%s%N)
  sync "$stored" "$(dirname "$stored")"
  t1=$(date +%s%N)
  sample up_y "$(awk -v b="$xfer_bytes" -v t="$t" -v s=$((t1 - t0)) 'BEGIN {printf "%.1f", b / (t + s / 1e9) / 1048576}')"
  cmp -s -n "$xfer_bytes" -i "$off:0" "$stored" "$large" || bench_die "nginx stored a different body"
  rm -f "$stored"
  awk -v b="$xfer_bytes" -v t="$t" 'BEGIN {printf "%.1f", b / t / 1048576}'
}
if want upload; then
  for r in $(seq 1 "$ROUNDS"); do
    take up_s upload_ours "$r"
    take up_a upload_nginx "$r"
    bench_log "upload round $r: syncsrv $(all up_s) | nginx $(all up_a) | nginx + sync $(all up_y) MiB/s"
  done
  bench_row "$(size_label "$xfer_mib") upload" "$(med up_s)" "$(med up_y)" MiB/s ">=1.0x" "nginx+sync"
  bench_row "  the same against unsynced nginx" "$(med up_s)" "$(med up_a)" MiB/s "-" "nginx PUT"
fi

if [ -n "${srv_pid:-}" ]; then
  bench_stop "$srv_pid"
  bench_stop "$ngx_pid"
  rm -rf "$T/http"
fi

# ---- 7, 8: start-up and idle memory ----
# A plain nginx for both: /health answered by nginx itself.
plain_nginx_conf() {  # prefix port served-root
  cat <<EOF
$(bench_nginx_main "$1")
worker_processes 2;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  default_type application/octet-stream;
$(bench_nginx_temp_paths "$1")
  server {
    listen 127.0.0.1:$2;
    location = /health { return 200 "ok\n"; }
    location /download_file/Proj/ { alias $3/Proj/; }
  }
}
EOF
}
if want start; then
  d="$T/start"
  bench_log "making $start_files files in $start_folders folders in $d"
  make_instance "$d"
  bench_py mkfiles "$d/root/Proj/content" "$start_files" 256 "$start_folders" d
  bench_log "first start: writing the index"
  start_syncsrv "$d" -no-watcher
  for _ in $(seq 1 6000); do [ -s "$d/json/Proj.json" ] && break; sleep 0.1; done
  [ -s "$d/json/Proj.json" ] || bench_die "no index of $start_files files after 600 s"
  sleep 1
  bench_stop "$BG_PID"
  bench_py check-index "$d/json/Proj.json" "$d/root/Proj/content" "$start_files"
  port=$(port_of "$d")
  syncsrv_argv "$d"
  ngx="$d/nginx"
  ngx_port=$(bench_free_port)
  plain_nginx_conf "$ngx" "$ngx_port" "$d/root" >"$ngx.conf"
  start_ms() {  # log port cmd...: milliseconds from exec to the first 200 on /health
    local t
    t=$(bench_py until-http "$1" "$2" /health 60 -- "${@:3}")
    awk -v t="$t" 'BEGIN {printf "%.2f", t * 1000}'
  }
  for r in $(seq 1 "$ROUNDS"); do
    take start_s start_ms "$d/syncsrv.log" "$port" "${srv_argv[@]}"
    take start_nw start_ms "$d/syncsrv.log" "$port" "${srv_argv[@]}" -no-watcher
    take start_a start_ms "$ngx.log" "$ngx_port" "$NGINX" -p "$ngx" -c "$ngx.conf" -g 'daemon off;'
    bench_log "start round $r: syncsrv $(all start_s) ms, -no-watcher $(all start_nw) ms | nginx $(all start_a) ms"
  done
  n=$(printf "%'d" "$start_files" 2>/dev/null || echo "$start_files")
  bench_row "start to first /health, $n files" "$(med start_s)" "$(med start_a)" ms "<=50" nginx
  bench_row "  the same with -no-watcher" "$(med start_nw)" "$(med start_a)" ms "-" nginx
  rm -rf "$d"
fi

if want rss; then
  d="$T/idle"
  make_instance "$d"
  bench_py mkfiles "$d/root/Proj/content" 16 4096 4 f
  ngx="$d/nginx"
  ngx_port=$(bench_free_port)
  plain_nginx_conf "$ngx" "$ngx_port" "$d/root" >"$ngx.conf"
  rss_mb() {  # pid...: summed RSS in MB (10^6 bytes)
    local k
    k=$(bench_rss_kib "$@")
    awk -v k="$k" 'BEGIN {printf "%.2f", k * 1024 / 1e6}'
  }
  for r in $(seq 1 "$ROUNDS"); do
    start_syncsrv "$d"
    bench_wait_http "http://127.0.0.1:$(port_of "$d")/file_list/Proj" -H "$H"
    sleep "$settle"
    take rss_s rss_mb "$BG_PID"
    bench_stop "$BG_PID"
    bench_start "$ngx.log" "$NGINX" -p "$ngx" -c "$ngx.conf" -g 'daemon off;'
    bench_wait_http "http://127.0.0.1:$ngx_port/health"
    sleep "$settle"
    pids=$(nginx_pids "$BG_PID")
    # shellcheck disable=SC2086
    take rss_a rss_mb ${pids//,/ }
    bench_stop "$BG_PID"
    bench_log "idle RSS round $r: syncsrv $(all rss_s) | nginx $(all rss_a) MB"
  done
  bench_row "idle RSS, one instance" "$(med rss_s)" "$(med rss_a)" MB "<=10" "nginx 1+2"
  rm -rf "$d"
fi

# ---- 9, 10: long polls ----
lp_field() { printf '%s\n' "$1" | grep '^RESULT' | tr ' ' '\n' | sed -n "s/^$2=//p"; }
lp_run() {  # side client-args...: runs the client, checks its answers, records samples
  local side=$1 out
  shift
  out=$("$T/longpoll_client" -conns "$LP_CONNS" -timeout 60 "$@" 2>&1) || true
  printf '%s\n' "$out" | grep -v '^RESULT' | sed "s/^/   $side: /" >&2
  printf '%s\n' "$out" | grep -q '^RESULT' || bench_die "the long-poll client gave no result on $side"
  [ "$(lp_field "$out" failed)" = 0 ] && [ "$(lp_field "$out" early)" = 0 ] &&
    [ "$(lp_field "$out" answered)" = "$LP_CONNS" ] && [ "$(lp_field "$out" non200)" = 0 ] ||
    bench_die "$side: not every long poll waited and was answered with a 200"
  case "$(lp_field "$out" change_status)" in 200 | 201 | 202) ;; *) bench_die "$side: the change was answered $(lp_field "$out" change_status)" ;; esac
  local before waiting
  before=$(lp_field "$out" rss_before_kib)
  waiting=$(lp_field "$out" rss_waiting_kib)
  [ "$before" -gt 0 ] && [ "$waiting" -gt 0 ] || bench_die "$side: the client could not read the server's RSS"
  take "lpmem_$side" awk -v a="$before" -v b="$waiting" -v n="$LP_CONNS" 'BEGIN {printf "%.3f", (b - a) / n}'
  take "lp99_$side" lp_field "$out" p99_ms
  take "lpmax_$side" lp_field "$out" max_ms
  # The wake as a rate and as the server's processor time per answer (from
  # /proc, in clock ticks: coarse, but the wake takes tens of ticks).
  take "lprate_$side" awk -v n="$LP_CONNS" -v ms="$(lp_field "$out" max_ms)" 'BEGIN {printf "%.0f", n / (ms / 1000)}'
  take "lpcpu_$side" awk -v n="$LP_CONNS" -v ms="$(lp_field "$out" wake_cpu_ms)" 'BEGIN {printf "%.2f", ms * 1000 / n}'
}
if want longpoll; then
  bench_log "building the long-poll client"
  g++ -O2 -std=c++2b -Wall -Wextra -o "$T/longpoll_client" "$here/http/longpoll_client.cpp"
  d="$T/lp"
  make_instance "$d"
  bench_py mkfiles "$d/root/Proj/content" 4 4096 0 f
  ngx="$d/nginx"
  ngx_port=$(bench_free_port)
  cat >"$ngx.conf" <<EOF
load_module $NCHAN_SO;
$(bench_nginx_main "$ngx")
worker_processes 2;
worker_rlimit_nofile 65536;
events { worker_connections 16384; }
http {
  access_log off;
$(bench_nginx_temp_paths "$ngx")
  server {
    listen 127.0.0.1:$ngx_port backlog=4096;
    location = /health { return 200 "ok\n"; }
    location ~ /sub/(\w+)\$ { nchan_subscriber longpoll; nchan_channel_id \$1; }
    location ~ /pub/(\w+)\$ { nchan_publisher; nchan_channel_id \$1; }
  }
}
EOF
  for r in $(seq 1 "$ROUNDS"); do
    start_syncsrv "$d" -no-watcher
    bench_wait_http "http://127.0.0.1:$(port_of "$d")/file_list/Proj" -H "$H"
    lp_run syncsrv -port "$(port_of "$d")" -pid "$BG_PID" -wait 110 -dirname "lp-$r"
    bench_stop "$BG_PID"
    # A fresh nginx and channel each round: a new subscriber is answered at
    # once when the channel still holds a message.
    bench_start "$ngx.log" "$NGINX" -p "$ngx" -c "$ngx.conf" -g 'daemon off;'
    bench_wait_http "http://127.0.0.1:$ngx_port/health"
    lp_run nchan -port "$ngx_port" -pid "$(nginx_pids "$BG_PID")" -sub-path "/sub/lp$r" -pub-path "/pub/lp$r"
    bench_stop "$BG_PID"
    bench_log "long poll round $r: KiB per waiter $(all lpmem_syncsrv) | $(all lpmem_nchan); p99 ms $(all lp99_syncsrv) | $(all lp99_nchan); answers/s $(all lprate_syncsrv) | $(all lprate_nchan); CPU us/answer $(all lpcpu_syncsrv) | $(all lpcpu_nchan)"
  done
  bench_row "long poll memory per waiter, $LP_CONNS" "$(med lpmem_syncsrv)" "$(med lpmem_nchan)" KiB "<=4,<=0.4x" "nginx+nchan"
  bench_row "long poll wake p99" "$(med lp99_syncsrv)" "$(med lp99_nchan)" ms "<=85,<=0.5x" "nginx+nchan"
  bench_row "long poll last answer" "$(med lpmax_syncsrv)" "$(med lpmax_nchan)" ms "-" "nginx+nchan"
  bench_row "long poll answers per second" "$(med lprate_syncsrv)" "$(med lprate_nchan)" 1/s "-" "nginx+nchan"
  bench_row "long poll server CPU per answer" "$(med lpcpu_syncsrv)" "$(med lpcpu_nchan)" us "-" "nginx+nchan"
fi
