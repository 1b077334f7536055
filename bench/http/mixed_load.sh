#!/usr/bin/env bash
# Long mixed load against one syncsrv on loopback, to see what its memory does.
#
#  - read side (wrk, bench/http/mixed_load.lua): downloads, file lists with the
#    client headers of 20 clients, pings, project listings, change-feed looks;
#  - write side (curl, one request at a time): uploads, renames, deletes and
#    mkdirs through the admin routes, which re-index what they touch;
#  - disk side: files and folders changed directly under the sync root, which
#    the watcher (on) turns into re-indexing.
# For the first GROW seconds the tree grows (new folders, files and projects on
# both the admin and the disk side); afterwards only a fixed set of names is
# renamed, deleted and re-created, overwritten, or made and removed, so the tree
# stays the same size. The server's VmRSS and RssAnon (from /proc/PID/status),
# its threads, inotify watches, the tree's folder and file counts, and the
# server's processor time and minor page faults so far are sampled every SAMPLE
# seconds into $OUT/rss.csv.
#
# Environment:
#   DURATION (seconds, 600), GROW (seconds of growth, DURATION/2), SAMPLE (10),
#   CONNS (wrk connections, 8), LOAD_DELAY_MS (pause before each wrk request of
#   a connection, 5), PACE (seconds between write-side rounds, 0.2),
#   SYNCSRV_BIN (default build-mem/syncsrv, built RelWithDebInfo if missing),
#   PROFILE (empty, "heaptrack" or "massif": run the server under that profiler;
#   RSS figures are then the profiler's), OUT (results directory, default a new
#   temporary directory; kept), KEEP=1 keeps the fixtures too.
# The server inherits the environment. It sets its allocator up itself unless a
# MALLOC_* variable or a glibc.malloc tunable is given; MALLOC_ARENA_TEST=8
# (glibc's default, and unlike MALLOC_TOP_PAD_ no change of policy) therefore
# runs it with glibc's own policy, for comparison.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
DURATION=${DURATION:-600}
GROW=${GROW:-$((DURATION / 2))}
SAMPLE=${SAMPLE:-10}
CONNS=${CONNS:-8}
PACE=${PACE:-0.2}
export LOAD_DELAY_MS=${LOAD_DELAY_MS:-5}
PROFILE=${PROFILE:-}

log() { printf '== %s\n' "$*" >&2; }

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v curl >/dev/null || need+=(curl)
command -v python3 >/dev/null || need+=(python3)
[ "$PROFILE" = heaptrack ] && ! command -v heaptrack >/dev/null && need+=(heaptrack)
[ "$PROFILE" = massif ] && ! command -v valgrind >/dev/null && need+=(valgrind)
if [ ${#need[@]} -gt 0 ]; then
  log "installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y --no-install-recommends "${need[@]}" >/dev/null ||
    { apt-get update >/dev/null && apt-get install -y --no-install-recommends "${need[@]}" >/dev/null; }
fi

SYNCSRV=${SYNCSRV_BIN:-$repo/build-mem/syncsrv}
if [ ! -x "$SYNCSRV" ]; then
  log "building RelWithDebInfo syncsrv in build-mem"
  nice -n 5 bash "$repo/scripts/build.sh" "$repo/build-mem" RelWithDebInfo -DSYNCSRV_TESTS=OFF -DSYNCSRV_BENCH=OFF >/dev/null
  SYNCSRV=$repo/build-mem/syncsrv
fi
SYNCSRV=$(readlink -f "$SYNCSRV")

OUT=${OUT:-$(mktemp -d "${TMPDIR:-/tmp}/syncsrv-mixed.XXXXXX")}
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/syncsrv-mixed-fixture.XXXXXX")
root=$tmp/data/sync_root

launcher_pid=""
srv_pid=""
sampler_pid=""
writer_pid=""
disk_pid=""
wrk_pid=""
cleanup() {
  for p in $wrk_pid $writer_pid $disk_pid $sampler_pid; do kill "$p" 2>/dev/null || true; done
  if [ -n "$srv_pid" ] && kill -0 "$srv_pid" 2>/dev/null; then kill -TERM "$srv_pid" 2>/dev/null || true; fi
  [ -n "$launcher_pid" ] && wait "$launcher_pid" 2>/dev/null || true
  if [ "${KEEP:-0}" = 1 ]; then log "fixtures kept in $tmp"; else rm -rf "$tmp"; fi
}
trap cleanup EXIT

# ---- fixtures ----
blob() { head -c "$2" /dev/urandom >"$1"; }
mkdir -p "$root/Alpha/content/fixed" "$root/Alpha/content/bulk" "$root/Alpha/content/grow" \
  "$root/Beta/content/tracks" "$root/Gamma_pw_/content/cars" "$root/Delta/content/disk" "$root/Delta/content/grow" \
  "$tmp/data/sync_json" "$tmp/data/logs" "$tmp/payload"
blob "$root/Alpha/content/fixed/small-1.bin" 1024
blob "$root/Alpha/content/fixed/small-2.bin" 4096
blob "$root/Alpha/content/fixed/medium.bin" $((256 * 1024))
for k in 1 2 3 4 5; do
  blob "$root/Alpha/content/fixed/rename-$k.bin" 2048
  blob "$root/Alpha/content/fixed/over-$k.bin" 2048
  blob "$root/Alpha/content/fixed/del-$k.bin" 2048
  blob "$root/Delta/content/disk/fixed-$k.txt" 512
  blob "$root/Delta/content/disk/mv-$k.a" 512
done
for k in $(seq 1 100); do blob "$root/Alpha/content/bulk/b-$k.bin" $((k * 37)); done
for k in $(seq 1 50); do blob "$root/Beta/content/tracks/t-$k.bin" $((k * 101)); done
for k in $(seq 1 20); do blob "$root/Gamma_pw_/content/cars/c-$k.bin" $((k * 211)); done
for k in 1 2 3 4; do blob "$tmp/payload/p-$k.bin" $((k * 1500)); done

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(free_port)
cat >"$tmp/config.yml" <<EOF
server:
  host: 127.0.0.1
  port: $port
watcher:
  debounce_seconds: 1
security:
  admin_local_only: true
  admin_token: ""
instances:
  - hosts: ["localhost", "127.0.0.1"]
    paths:
      sync_root: $root
      json_output_dir: $tmp/data/sync_json
      logs_dir: $tmp/data/logs
EOF

# ---- server ----
wrapper=()
case "$PROFILE" in
  "") ;;
  heaptrack) wrapper=(heaptrack -o "$OUT/heaptrack") ;;
  massif) wrapper=(valgrind --tool=massif --threshold=0.5 --max-snapshots=200 "--massif-out-file=$OUT/massif.out") ;;
  *) log "unknown PROFILE $PROFILE"; exit 2 ;;
esac
log "starting syncsrv on 127.0.0.1:$port (results in $OUT)"
(
  ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
  exec "${wrapper[@]}" "$SYNCSRV" -config "$tmp"
) >"$OUT/server.log" 2>&1 &
launcher_pid=$!

# The server process itself: the launcher, or its descendant running the binary
# (heaptrack starts it as a child; valgrind runs it in its own process).
server_pid() {
  local p=$1 c
  if [ "$(readlink "/proc/$p/exe" 2>/dev/null)" = "$SYNCSRV" ] || [ "$PROFILE" = massif ]; then
    echo "$p"
    return 0
  fi
  for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do
    server_pid "$c" && return 0
  done
  return 1
}

S="http://127.0.0.1:$port"
H="Host: localhost"
ready=0
for _ in $(seq 1 600); do  # up to 60 s (a profiler starts slowly)
  if [ "$(curl -s -o /dev/null -w '%{http_code}' -H "$H" "$S/file_list/Alpha" || true)" = 200 ]; then
    ready=1
    break
  fi
  kill -0 "$launcher_pid" 2>/dev/null || break
  sleep 0.1
done
[ "$ready" = 1 ] || { log "server did not come up"; cat "$OUT/server.log" >&2; exit 1; }
srv_pid=$(server_pid "$launcher_pid")
log "server pid $srv_pid"

# ---- sampler ----
inotify_watches() {
  local fd
  for fd in /proc/"$1"/fd/*; do
    if [ "$(readlink "$fd" 2>/dev/null)" = "anon_inode:inotify" ]; then
      grep -c '^inotify' "/proc/$1/fdinfo/${fd##*/}" 2>/dev/null || true
      return
    fi
  done
  echo 0
}
status_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status" 2>/dev/null; }
ticks=$(getconf CLK_TCK)
cpu_and_faults() {  # processor milliseconds (user + system) and minor faults so far
  sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | awk -v t="$ticks" '{ printf "%d,%d", ($12 + $13) * 1000 / t, $8 }'
}
sample() {  # seconds since start
  printf '%s,%s,%s,%s,%s,%s,%s,%s\n' "$1" "$(status_kb "$srv_pid" VmRSS)" "$(status_kb "$srv_pid" RssAnon)" \
    "$(status_kb "$srv_pid" Threads)" "$(inotify_watches "$srv_pid")" \
    "$(find "$root" -type d 2>/dev/null | wc -l)" "$(find "$root" -type f 2>/dev/null | wc -l)" \
    "$(cpu_and_faults "$srv_pid")"
}
echo "t_s,vmrss_kb,rssanon_kb,threads,watches,dirs,files,cpu_ms,minflt" >"$OUT/rss.csv"
start=$(date +%s)
(
  next=0
  while :; do
    now=$(($(date +%s) - start))
    if [ "$now" -ge "$next" ]; then
      sample "$next" >>"$OUT/rss.csv"
      next=$((next + SAMPLE))
    fi
    sleep 0.2
  done
) &
sampler_pid=$!

elapsed() { echo $(($(date +%s) - start)); }
growing() { [ "$(elapsed)" -lt "$GROW" ]; }

# ---- write side through the admin routes ----
admin() {  # name, curl arguments...; counts the answer by status
  local name=$1 code
  shift
  code=$(curl -s -o /dev/null -w '%{http_code}' -H "$H" "$@" || echo 000)
  echo "$name $code" >>"$OUT/writes.log"
}
mkdir_req() { admin mkdir -H 'Content-Type: application/json' --data "{\"path\":\"$1\",\"dirname\":\"$2\"}" "$S/mkdir"; }
upload_req() { admin upload -F "path=$1" -F "files=@$2;filename=$3" "$S/upload"; }
delete_req() { admin delete --data-urlencode "path=$1" --data-urlencode "target=$2" "$S/delete"; }
rename_req() {
  admin rename --data-urlencode "path=$1" --data-urlencode "old_name=$2" --data-urlencode "new_name=$3" "$S/rename"
}
(
  i=0
  while [ "$(elapsed)" -lt "$DURATION" ]; do
    i=$((i + 1))
    k=$((i % 5 + 1))
    p="$tmp/payload/p-$((i % 4 + 1)).bin"
    # The fixed set, in both halves.
    if [ -e "$root/Alpha/content/fixed/rename-$k.bin" ]; then
      rename_req Alpha/content/fixed "rename-$k.bin" "renamed-$k.bin"
    else
      rename_req Alpha/content/fixed "renamed-$k.bin" "rename-$k.bin"
    fi
    upload_req Alpha/content/fixed "$p" "over-$k.bin"
    delete_req Alpha/content/fixed "del-$k.bin"
    upload_req Alpha/content/fixed "$p" "del-$k.bin"
    mkdir_req Beta/content scratch
    delete_req Beta/content scratch
    if growing; then
      mkdir_req Alpha/content/grow "d$i"
      upload_req "Alpha/content/grow/d$i" "$p" "f-$i.bin"
      if [ $((i % 25)) = 0 ]; then
        mkdir_req "" "P$i"
        upload_req "P$i/content/cars" "$p" "car-$i.bin"
      fi
    fi
    sleep "$PACE"
  done
) &
writer_pid=$!

# ---- disk side, seen through the watcher ----
(
  i=0
  while [ "$(elapsed)" -lt "$DURATION" ]; do
    i=$((i + 1))
    k=$((i % 5 + 1))
    d="$root/Delta/content/disk"
    head -c $((400 + i % 200)) /dev/urandom >"$d/fixed-$k.txt"
    if [ -e "$d/mv-$k.a" ]; then mv "$d/mv-$k.a" "$d/mv-$k.b"; else mv "$d/mv-$k.b" "$d/mv-$k.a"; fi
    mkdir -p "$d/tmpdir/inner"
    echo "$i" >"$d/tmpdir/inner/x.txt"
    rm -rf "$d/tmpdir"
    if growing; then
      mkdir -p "$root/Delta/content/grow/d$i/sub"
      head -c $((100 + i)) /dev/urandom >"$root/Delta/content/grow/d$i/sub/g.bin"
      if [ $((i % 25)) = 0 ]; then
        mkdir -p "$root/Q$i/content/tracks"
        echo "$i" >"$root/Q$i/content/tracks/q.txt"
      fi
    fi
    sleep 0.5
  done
) &
disk_pid=$!

# ---- read side ----
log "load for ${DURATION}s (tree grows for ${GROW}s), wrk with $CONNS connections"
wrk -t 2 -c "$CONNS" -d "${DURATION}s" --timeout 30s -s "$here/mixed_load.lua" "$S" >"$OUT/wrk.log" 2>&1 &
wrk_pid=$!
wait "$wrk_pid" || true
wrk_pid=""
wait "$writer_pid" "$disk_pid" || true
writer_pid=""
disk_pid=""
sample "$(elapsed)" >>"$OUT/rss.csv"
# Where the resident memory lies at the end: the main heap, thread arenas
# (64 MiB-aligned reservations), thread stacks, the binary.
cp "/proc/$srv_pid/smaps" "$OUT/smaps.end" 2>/dev/null || true
kill "$sampler_pid" 2>/dev/null || true
wait "$sampler_pid" 2>/dev/null || true
sampler_pid=""

kill -TERM "$srv_pid"
wait "$launcher_pid" || true
launcher_pid=""
srv_pid=""

# ---- report ----
log "read side: $(grep -E '^requests ' "$OUT/wrk.log" || tail -n 3 "$OUT/wrk.log")"
log "write side (route status count):"
sort "$OUT/writes.log" | uniq -c | sort -k2 >&2
reads=$(sed -n 's/^requests \([0-9]*\),.*/\1/p' "$OUT/wrk.log")
writes=$(wc -l <"$OUT/writes.log")
tail -n 1 "$OUT/rss.csv" | awk -F, -v r="${reads:-0}" -v w="$writes" '{
  printf "== server processor time %d ms, %d minor faults, for %d requests: %.1f us and %.2f faults per request\n",
    $8, $9, r + w, (r + w > 0 ? $8 * 1000 / (r + w) : 0), (r + w > 0 ? $9 / (r + w) : 0) }' >&2
log "RSS series ($OUT/rss.csv):"
column -s, -t <"$OUT/rss.csv" >&2 2>/dev/null || cat "$OUT/rss.csv" >&2
