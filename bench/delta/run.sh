#!/usr/bin/env bash
# Delta transfer, whole server: a client holding the old version of a big,
# incompressible file fetches the new one. Bytes on the wire and wall time,
# syncsrv + syncsrv-client against rsync (daemon) and zsync (nginx), all on
# loopback in the same run.
#
# Changes made on the server side, each starting from the old file:
#   a  1 MiB overwritten in the middle
#   b  1 MiB inserted in the middle
#   c  the first 1 MiB removed
#   d  10 MiB appended
#   e  a new file in another folder and under another name (v2/big-v2.bin), a
#      copy of the old one with 1 MiB overwritten in the middle; the old stays
# "The middle" is size/2 + 1000 bytes, aligned to no block size, as an edit
# would be: an aligned change would favour the tools that cut fixed blocks.
#
# Figures, per size, change and tool:
#   wire     bytes sent on the loopback interface from just before the client
#            command to just after it (every byte on lo is sent once and received
#            once, so tx is both directions: requests, answers, TCP/IP headers)
#   payload  the tool's own count: syncsrv-client's JSON "bytes" (bodies of file
#            data); rsync's "Total bytes sent" + "received"; zsync's "fetched"
#            plus the size of its control file
#   time     wall time until the client holds the new, verified file on disk.
#            syncsrv-client syncs every file it installs to disk before renaming
#            it into place; rsync and zsync do not, so their time adds
#            `sync FILE FOLDER` after the command, the same durability. `cmd` is
#            the command alone.
# Goals for syncsrv (delta): bytes <= 1.0x rsync and < zsync in every case;
# time <= 1.0x rsync.
#
# Each tool and round starts from a fresh copy of the old state (cp -a, mtimes
# kept): syncsrv-client's folder, synced once with the old version (state folder
# included); rsync's destination; zsync's seed. The control file for zsync is
# made after the change, untimed. The server's chunk list of the new version is
# made on the first request that asks for it: that is inside syncsrv's time in
# the first round; later rounds may find it made.
#
# The script runs in a network namespace of its own (when root and `unshare`
# can make one), so that the loopback counters see only its own traffic.
#
# Environment:
#   SIZES               sizes in MiB ("64 1024"; QUICK=1: "16")
#   QUICK=1             16 MiB only, 1 round: for trying the script
#   ROUNDS              turns each tool takes (3; QUICK 1); figures are medians
#   SYNCSRV_BIN         a built server instead of building build-release-bench
#   SYNCSRV_CLIENT_BIN  a built client (default: syncsrv-client next to the server)
#   KEEP=1              keep the fixtures (${BENCH_TMP:-/var/tmp}/syncsrv-delta.*)
#   NETNS=0             stay in the host's network namespace
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
. "$here/../lib.sh"

QUICK=${QUICK:-0}
if [ "$QUICK" = 1 ]; then
  SIZES=${SIZES:-16}
  ROUNDS=${ROUNDS:-1}
else
  SIZES=${SIZES:-64 1024}
  ROUNDS=${ROUNDS:-3}
fi
MiB=1048576
CASES=${CASES:-a b c d e}
for s in $SIZES; do
  if ! [[ "$s" =~ ^[0-9]+$ ]] || [ "$s" -lt 4 ]; then bench_die "SIZES: '$s' is not a size in MiB of at least 4"; fi
done

# ---- tools, build ----
bench_need rsync:rsync zsync:zsync zsyncmake:zsync nginx:nginx-light python3:python3 curl:curl \
  ip:iproute2 unshare:util-linux sha256sum:coreutils
NGINX=$(bench_nginx_bin)

if [ -n "${SYNCSRV_BIN:-}" ]; then
  bench_build
  CLIENT=${SYNCSRV_CLIENT_BIN:-$(dirname "$SYNCSRV")/syncsrv-client}
else
  bench_build
  if [ -z "${SYNCSRV_CLIENT_BIN:-}" ]; then
    ninja -C "$(dirname "$SYNCSRV")" syncsrv-client >/dev/null
  fi
  CLIENT=${SYNCSRV_CLIENT_BIN:-$(dirname "$SYNCSRV")/syncsrv-client}
fi
[ -x "$CLIENT" ] || bench_die "no syncsrv-client at $CLIENT (set SYNCSRV_CLIENT_BIN)"
CLIENT=$(cd "$(dirname "$CLIENT")" && pwd)/$(basename "$CLIENT")

# Everything from here on runs in a fresh network namespace when possible: its
# loopback carries nothing but this script's transfers. The binaries are passed
# on so that nothing is built twice.
NETNS=${NETNS:-1}
if [ "${DELTA_IN_NETNS:-0}" != 1 ] && [ "$NETNS" = 1 ] && [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
  exec env DELTA_IN_NETNS=1 SYNCSRV_BIN="$SYNCSRV" SYNCSRV_CLIENT_BIN="$CLIENT" SIZES="$SIZES" ROUNDS="$ROUNDS" \
    unshare -n -- bash -c 'ip link set lo up && exec bash "$@"' _ "$0" "$@"
fi
if [ "${DELTA_IN_NETNS:-0}" = 1 ]; then
  netns_note="own network namespace (loopback carries only this run)"
else
  netns_note="host network namespace: other loopback traffic during a run counts too"
fi

bench_init syncsrv-delta
T=$BENCH_DIR
H="Host: localhost"

# ---- Python helper: variants, index waits, the client's summary ----
cat >"$T/delta_helper.py" <<'PY'
"""mutate CASE OLD OUT OFFSET   the new version for change CASE (random bytes)
wait-list PORT TIMEOUT PATH SIZE SHA [...]   until /file_list/Proj lists exactly these
summary                       'bytes delivered' from the client's JSON line on stdin"""
import json
import os
import sys
import time
import urllib.request

MIB = 1 << 20


def copy(src, dst, n=None):
    while n is None or n > 0:
        b = src.read(4 * MIB if n is None else min(n, 4 * MIB))
        if not b:
            break
        dst.write(b)
        if n is not None:
            n -= len(b)


def mutate(case, old, out, off):
    with open(old, "rb") as src, open(out, "wb") as dst:
        if case in ("a", "e"):
            copy(src, dst, off)
            dst.write(os.urandom(MIB))
            src.seek(off + MIB)
            copy(src, dst)
        elif case == "b":
            copy(src, dst, off)
            dst.write(os.urandom(MIB))
            copy(src, dst)
        elif case == "c":
            src.seek(MIB)
            copy(src, dst)
        elif case == "d":
            copy(src, dst)
            dst.write(os.urandom(10 * MIB))
        else:
            sys.exit(f"delta_helper: unknown change {case}")


def wait_list(port, timeout, want):
    url = f"http://127.0.0.1:{port}/file_list/Proj"
    t0 = time.monotonic()
    seen = None
    while time.monotonic() - t0 < timeout:
        try:
            req = urllib.request.Request(url, headers={"Host": "localhost"})
            with urllib.request.urlopen(req, timeout=10) as r:
                entries = json.load(r)
            seen = {(e["relative_path"], int(e["size"]), e.get("hash", "").lower()) for e in entries}
            if seen == want:
                return
        except (OSError, ValueError):
            pass
        time.sleep(0.1)
    sys.exit(f"delta_helper: the index never listed {sorted(want)}; last seen {sorted(seen or [])}")


def summary():
    line = [l for l in sys.stdin.read().splitlines() if l.startswith("{")]
    if not line:
        sys.exit("delta_helper: no JSON summary from the client")
    s = json.loads(line[-1])
    print(int(s["bytes"]), s.get("delivered", "-"))


a = sys.argv[1:]
if a[0] == "mutate":
    mutate(a[1], a[2], a[3], int(a[4]))
elif a[0] == "wait-list":
    rest = a[3:]
    want = {(rest[i], int(rest[i + 1]), rest[i + 2]) for i in range(0, len(rest), 3)}
    wait_list(int(a[1]), float(a[2]), want)
elif a[0] == "summary":
    summary()
else:
    sys.exit(f"delta_helper: bad arguments {a}")
PY
dpy() { python3 "$T/delta_helper.py" "$@"; }

lo_tx() { sed -n 's/^ *lo: *//p' /proc/net/dev | awk '{print $9}'; }
now_ns() { date +%s%N; }
sha_of() { sha256sum "$1" | cut -d' ' -f1; }
# Replace a file on the server in one step, so the watcher never sees a part.
put() {  # src dst: copy keeping mtime, then rename into place
  mkdir -p "$(dirname "$2")"
  cp -a "$1" "$2.tmp-put"
  mv -f "$2.tmp-put" "$2"
}

# ---- syncsrv ----
srv="$T/syncsrv"
srv_port=$(bench_free_port)
bench_syncsrv_config "$srv" "$srv_port" "$srv/root" "$srv/json" "$srv/logs"
echo "watcher: {debounce_seconds: 1}" >>"$srv/config.yml"
content="$srv/root/Proj/content"
mkdir -p "$content" "$srv/tmp"
S="http://127.0.0.1:$srv_port"

# ---- rsync daemon: a module on the server's content folder ----
rsync_port=$(bench_free_port)
{
  echo "pid file = $T/rsyncd.pid"
  echo "use chroot = no"
  echo "address = 127.0.0.1"
  echo "port = $rsync_port"
  [ "$(id -u)" = 0 ] && printf 'uid = root\ngid = root\n'
  echo "[mod]"
  echo "  path = $content"
  echo "  read only = yes"
} >"$T/rsyncd.conf"
bench_start "$T/rsyncd.log" rsync --daemon --no-detach --config="$T/rsyncd.conf"
R="rsync://127.0.0.1:$rsync_port/mod"

# ---- nginx for zsync: the same content folder, control files beside it ----
ngx="$T/nginx"
ngx_port=$(bench_free_port)
N="http://127.0.0.1:$ngx_port"
zctl="$T/zsync-control"
mkdir -p "$zctl"
cat >"$ngx.conf" <<EOF
$(bench_nginx_main "$ngx")
worker_processes 1;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  default_type application/octet-stream;
$(bench_nginx_temp_paths "$ngx")
  server {
    listen 127.0.0.1:$ngx_port;
    location / { root $content; }
    location /zsync-control/ { alias $zctl/; }
  }
}
EOF
bench_start "$ngx.log" "$NGINX" -p "$ngx" -c "$ngx.conf" -g 'daemon off;'

no_delta=0
"$CLIENT" --help 2>&1 | grep -q -- '--no-delta' && no_delta=1
tools="syncsrv"
[ "$no_delta" = 1 ] && tools="$tools syncsrv-nodelta"
tools="$tools rsync zsync"

echo "delta transfer, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, $ROUNDS round(s), median of the rounds; sizes (MiB): $SIZES"
echo "server: $SYNCSRV; client: $CLIENT$([ "$no_delta" = 1 ] || echo ' (no --no-delta flag: one syncsrv row)')"
echo "anchors: $(rsync --version | head -n1 | awk '{print "rsync", $3}'), $(zsync -V 2>&1 | head -n1 | awk '{print "zsync", $2}'), $("$NGINX" -v 2>&1 | sed 's/^nginx version: //') for zsync; $netns_note"
echo "changes: a 1 MiB overwritten mid-file, b 1 MiB inserted mid-file, c first 1 MiB removed, d 10 MiB appended, e new file elsewhere = old with 1 MiB changed"
echo "wire = loopback bytes, both directions, headers included; payload = the tool's own figure; time = until the new file is on disk (rsync, zsync: command + sync); cmd = the command alone"
[ "$QUICK" = 1 ] && echo "QUICK=1: small files, $ROUNDS round(s): for trying the script, not for judging"

# ---- one timed run per tool ----
samples="$T/samples"
: >"$samples"
sample() { echo "$1 $2" >>"$samples"; }
med() { awk -v k="$1" '$1 == k {print $2}' "$samples" | bench_median; }

# The files of the current change: server path below content/, its size, digest.
new_rel="" new_size="" new_sha=""

# Measures CMD...; the rest of the run's figures are set by the caller.
timed() {  # out_file cmd...
  local out=$1 tx0 t0 t1
  shift
  sync
  tx0=$(lo_tx)
  t0=$(now_ns)
  "$@" >"$out" 2>&1 || { cat "$out" >&2; bench_die "failed: $*"; }
  t1=$(now_ns)
  run_cmd_ns=$((t1 - t0))
  run_sync_ns=0
  run_tx0=$tx0
}
# The anchors' durability: the file and its folder synced, timed.
timed_sync() {  # file
  local t0 t1
  t0=$(now_ns)
  sync "$1" "$(dirname "$1")"
  t1=$(now_ns)
  run_sync_ns=$((t1 - t0))
}
# Closing handshakes may trail the command by a moment: wait for them before
# reading the counter (untimed).
wire_done() {
  sleep 0.3
  run_wire=$(($(lo_tx) - run_tx0))
}
verify() {  # tool file
  local got
  [ -f "$2" ] || bench_die "$1: no file at $2"
  got=$(sha_of "$2")
  [ "$got" = "$new_sha" ] || bench_die "$1: $2 has sha256 $got, the server's file $new_sha"
}

run_tool() {  # tool size case round
  local tool=$1 size=$2 c=$3 r=$4 d="$T/run" out="$T/run.out" pay flags=()
  rm -rf "$d"
  case $tool in
    syncsrv | syncsrv-nodelta)
      cp -a "$T/client-old-$size" "$d"
      [ "$tool" = syncsrv-nodelta ] && flags=(--no-delta)
      timed "$out" "$CLIENT" "$S" Proj "$d" --host localhost --json "${flags[@]}"
      wire_done
      verify "$tool" "$d/content/$new_rel"
      local summary
      summary=$(dpy summary <"$out")
      read -r pay delivered <<<"$summary"
      [ "$delivered" = - ] || bench_log "$tool $size MiB $c round $r: delivered $delivered"
      ;;
    rsync)
      mkdir -p "$d"
      cp -a "$T/old-$size.bin" "$d/big.bin"
      local extra=()
      if [ "$c" = e ]; then
        # The destination mirrors the module: the new file goes to v2/ as on the
        # server, while the old copy sits one folder up. --fuzzy looks for a basis
        # only in the destination file's own folder; a second --fuzzy also looks
        # in the same folder of each --copy-dest directory, so --copy-dest naming
        # the mirror's root is the one hint rsync needs, as zsync needs -i.
        mkdir -p "$d/$(dirname "$new_rel")"
        extra=(--fuzzy --fuzzy --copy-dest="$d")
      fi
      timed "$out" rsync --ignore-times --no-compress --stats "${extra[@]}" "$R/$new_rel" "$d/$new_rel"
      timed_sync "$d/$new_rel"
      wire_done
      verify rsync "$d/$new_rel"
      pay=$(awk -F': ' '/^Total bytes (sent|received):/ {gsub(/,/, "", $2); s += $2} END {print s + 0}' "$out")
      ;;
    zsync)
      mkdir -p "$d"
      cp -a "$T/old-$size.bin" "$d/big.bin"
      local target="$d/$new_rel"
      [ "$c" = e ] || target="$d/new/big.bin"
      mkdir -p "$(dirname "$target")"
      timed "$out" zsync -i "$d/big.bin" -o "$target" "$N/zsync-control/$(basename "$new_rel").zsync"
      timed_sync "$target"
      wire_done
      verify zsync "$target"
      pay=$(awk '/fetched/ {for (i = 1; i < NF; i++) if ($i == "fetched") v = $(i + 1)} END {gsub(/[^0-9]/, "", v); print v + 0}' "$out")
      pay=$((pay + $(stat -c %s "$zctl/$(basename "$new_rel").zsync")))
      ;;
  esac
  rm -rf "$d"
  local k="$size.$c.$tool"
  sample "$k.wire" "$run_wire"
  sample "$k.pay" "$pay"
  sample "$k.time" "$(awk -v a="$run_cmd_ns" -v b="$run_sync_ns" 'BEGIN {printf "%.4f", (a + b) / 1e9}')"
  sample "$k.cmd" "$(awk -v a="$run_cmd_ns" 'BEGIN {printf "%.4f", a / 1e9}')"
  bench_log "$tool $size MiB $c round $r: wire $run_wire B, payload $pay B, cmd $((run_cmd_ns / 1000000)) ms, sync $((run_sync_ns / 1000000)) ms"
}

header() {
  printf '%-6s %-4s %-16s %10s %10s %8s %8s %8s %8s %8s %8s  %s\n' size case tool "wire MB" "payload MB" "time s" "cmd s" \
    "B/rsync" "B/zsync" "t/rsync" "t/zsync" "goals: B<=1.0x rsync, B<zsync, t<=1.0x rsync"
}
row() {  # size case tool
  local k="$1.$2.$3" kr="$1.$2.rsync" kz="$1.$2.zsync"
  awk -v size="$1 MiB" -v c="$2" -v tool="$3" -v w="$(med "$k.wire")" -v p="$(med "$k.pay")" \
    -v t="$(med "$k.time")" -v cm="$(med "$k.cmd")" -v wr="$(med "$kr.wire")" -v wz="$(med "$kz.wire")" \
    -v tr="$(med "$kr.time")" -v tz="$(med "$kz.time")" 'BEGIN {
      ours = (tool ~ /^syncsrv/)
      printf "%-6s %-4s %-16s %10.3f %10.3f %8.3f %8.3f", size, c, tool, w / 1e6, p / 1e6, t, cm
      if (ours) {
        printf " %7.2fx %7.2fx %7.2fx %7.2fx", w / (wr ? wr : 1), w / (wz ? wz : 1), t / (tr ? tr : 1), t / (tz ? tz : 1)
        if (tool == "syncsrv")
          printf "  %s %s %s", (w <= wr ? "met" : "MISSED"), (w < wz ? "met" : "MISSED"), (t <= tr ? "met" : "MISSED")
      } else printf " %8s %8s %8s %8s", "-", "-", "-", "-"
      printf "\n"
    }'
}

# ---- per size: the old state, then each change ----
srv_log="$srv/syncsrv.log"
bench_start "$srv_log" env "TMPDIR=$srv/tmp" "$SYNCSRV" -config "$srv"
bench_wait_http "$S/health" -H "$H"

header
for size in $SIZES; do
  bytes=$((size * MiB))
  off=$((bytes / 2 + 1000))
  old="$T/old-$size.bin"
  bench_log "making $size MiB of random bytes"
  head -c "$bytes" /dev/urandom >"$old"
  old_sha=$(sha_of "$old")

  # Server in the old state; the client's folder synced once with it.
  rm -rf "$content/v2"
  put "$old" "$content/big.bin"
  dpy wait-list "$srv_port" 600 content/big.bin "$bytes" "$old_sha"
  "$CLIENT" "$S" Proj "$T/client-old-$size" --host localhost --json >"$T/prep.out" 2>&1 ||
    { cat "$T/prep.out" >&2; bench_die "the first sync of the old version failed"; }
  new_rel=big.bin new_sha=$old_sha
  verify "syncsrv (old version)" "$T/client-old-$size/content/big.bin"

  for c in $CASES; do
    new="$T/new.bin"
    dpy mutate "$c" "$old" "$new" "$off"
    new_size=$(stat -c %s "$new")
    new_sha=$(sha_of "$new")
    if [ "$c" = e ]; then
      new_rel=v2/big-v2.bin
      put "$old" "$content/big.bin"
      put "$new" "$content/$new_rel"
      dpy wait-list "$srv_port" 600 content/big.bin "$bytes" "$old_sha" \
        "content/$new_rel" "$new_size" "$new_sha"
    else
      new_rel=big.bin
      rm -rf "$content/v2"
      put "$new" "$content/$new_rel"
      dpy wait-list "$srv_port" 600 "content/$new_rel" "$new_size" "$new_sha"
    fi
    rm -f "$new"
    rm -f "$zctl"/*.zsync
    zsyncmake -u "$N/$new_rel" -o "$zctl/$(basename "$new_rel").zsync" "$content/$new_rel" >/dev/null 2>&1 ||
      bench_die "zsyncmake failed on $content/$new_rel"

    for r in $(seq 1 "$ROUNDS"); do
      for tool in $tools; do run_tool "$tool" "$size" "$c" "$r"; done
    done
    for tool in $tools; do row "$size" "$c" "$tool"; done
  done
  rm -rf "$T/client-old-$size" "$old"
done
