# shellcheck shell=bash
# Shared pieces of the whole-server benchmark scripts; sourced, never run.
#
#   bench_init NAME          temporary directory $BENCH_DIR under ${BENCH_TMP:-/var/tmp},
#                            and the exit trap that stops what was started and
#                            removes the directory (KEEP=1 keeps it)
#   bench_need CMD:PKG ...   apt-get install of the packages whose command is missing
#   bench_need_pkg PKG ...   the same, for packages without a command (modules)
#   bench_build              $SYNCSRV: $SYNCSRV_BIN, or a Release build in build-release-bench
#   bench_free_port          a free loopback TCP port
#   bench_start LOG CMD...   CMD in the background, output to LOG; its pid in $BG_PID
#   bench_stop PID           SIGTERM, then SIGKILL after 20 s; reaps it
#   bench_wait_http URL [curl args]   until a 200 (120 s at most)
#   bench_median             median of the numbers on stdin, one a line
#   bench_row NAME OURS ANCHOR UNIT GOAL [ANCHOR NAME]   one line of the result table
#   bench_rss_kib PID...     VmRSS of the processes, summed
#   bench_py ARGS...         the Python helper below (timed starts, fixtures)
#
# Every process started here has $BENCH_DIR on its command line; the exit trap
# stops only processes whose command line says so, so a recycled pid is safe.

# Functions that measure run inside $(...); without this a failure there would
# go unnoticed and leave an empty or wrong figure.
shopt -s inherit_errexit

bench_log() { printf '== %s\n' "$*" >&2; }
bench_die() {
  printf '!! %s\n' "$*" >&2
  exit 1
}
bench_loadavg() { cut -d' ' -f1-3 /proc/loadavg; }

bench_lib_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bench_repo=$(cd "$bench_lib_dir/.." && pwd)

# ---- dependencies ----
bench_apt_install() {
  [ $# -gt 0 ] || return 0
  bench_log "installing $*"
  local sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "$@" >/dev/null ||
    { "${sudo_cmd[@]}" apt-get update -qq >/dev/null &&
      "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "$@" >/dev/null; } ||
    bench_die "apt-get could not install $*"
}
bench_need() {  # cmd:package ...
  local missing=() want cmd
  for want in "$@"; do
    cmd=${want%%:*}
    command -v "$cmd" >/dev/null 2>&1 || [ -x "/usr/sbin/$cmd" ] || missing+=("${want#*:}")
  done
  bench_apt_install "${missing[@]}"
}
bench_need_pkg() {  # package ...
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  bench_apt_install "${missing[@]}"
}
bench_nginx_bin() { command -v nginx 2>/dev/null || echo /usr/sbin/nginx; }

# ---- build ----
bench_build() {
  if [ -n "${SYNCSRV_BIN:-}" ]; then
    [ -x "$SYNCSRV_BIN" ] || bench_die "SYNCSRV_BIN=$SYNCSRV_BIN is not an executable"
    SYNCSRV=$(cd "$(dirname "$SYNCSRV_BIN")" && pwd)/$(basename "$SYNCSRV_BIN")
    bench_log "using $SYNCSRV"
    return
  fi
  local build="$bench_repo/build-release-bench"
  bash "$bench_repo/scripts/install-deps.sh" >&2
  bench_log "building Release syncsrv in $build"
  cmake -S "$bench_repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSYNCSRV_TESTS=OFF -DSYNCSRV_BENCH=OFF >/dev/null
  ninja -C "$build" syncsrv >/dev/null
  SYNCSRV="$build/syncsrv"
  [ -x "$SYNCSRV" ] || bench_die "no syncsrv binary in $build"
}

# ---- temporary directory, processes, clean-up ----
BENCH_DIR=""
bench_cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  if [ -n "$BENCH_DIR" ] && [ -f "$BENCH_DIR/pids" ]; then
    local pid
    while read -r pid; do
      if [ -r "/proc/$pid/cmdline" ] && tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF -- "$BENCH_DIR"; then
        bench_stop "$pid"
      fi
    done <"$BENCH_DIR/pids"
  fi
  if [ -n "$BENCH_DIR" ] && [ -d "$BENCH_DIR" ]; then
    if [ "${KEEP:-0}" = 1 ]; then bench_log "fixtures kept in $BENCH_DIR"; else rm -rf "$BENCH_DIR"; fi
  fi
  exit "$rc"
}
bench_init() {  # name
  local parent=${BENCH_TMP:-/var/tmp}
  mkdir -p "$parent"
  BENCH_DIR=$(mktemp -d "$parent/$1.XXXXXX")
  chmod 755 "$BENCH_DIR"  # nginx workers may run as another user
  : >"$BENCH_DIR/pids"
  export BENCH_PIDFILE="$BENCH_DIR/pids"
  trap bench_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  bench_write_py
}
bench_raise_nofile() { ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"; }

BG_PID=""
bench_start() {  # log cmd...
  local log=$1
  shift
  "$@" >"$log" 2>&1 &
  BG_PID=$!
  echo "$BG_PID" >>"$BENCH_PIDFILE"
}
bench_alive() {  # pid: running, and not a zombie
  local st
  st=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)
  [ -n "$st" ] && [ "$st" != Z ]
}
bench_stop() {  # pid
  local pid=$1 i
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for i in $(seq 1 200); do
    bench_alive "$pid" || break
    sleep 0.1
  done
  if bench_alive "$pid"; then
    bench_log "process $pid ignored SIGTERM for 20 s; killing it"
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}

bench_free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

bench_wait_http() {  # url [curl args]: until a 200, 120 s at most
  local url=$1
  shift
  for _ in $(seq 1 1200); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "$@" "$url" || true)" = 200 ] && return 0
    sleep 0.1
  done
  bench_die "no 200 from $url"
}

# ---- configuration files ----
bench_syncsrv_config() {  # dir port sync_root json_dir logs_dir: writes dir/config.yml
  mkdir -p "$1" "$3" "$4" "$5"
  cat >"$1/config.yml" <<EOF
server: {host: 127.0.0.1, port: $2}
security: {admin_local_only: true, admin_token: "", max_upload_size: 4294967296}
instances:
  - hosts: ["localhost", "127.0.0.1"]
    paths: {sync_root: $3, json_output_dir: $4, logs_dir: $5}
EOF
}
# The main-context lines every nginx configuration here starts with (prefix dir).
bench_nginx_main() {
  mkdir -p "$1"
  [ "$(id -u)" = 0 ] && echo "user root;"
  cat <<EOF
pid $1/nginx.pid;
error_log $1/error.log warn;
EOF
}
# Temporary paths inside the http block, so nothing touches /var/lib/nginx.
bench_nginx_temp_paths() {
  cat <<EOF
  client_body_temp_path $1/body;
  proxy_temp_path $1/proxy;
  fastcgi_temp_path $1/fastcgi;
  uwsgi_temp_path $1/uwsgi;
  scgi_temp_path $1/scgi;
EOF
}

# ---- figures ----
bench_median() { sort -g | awk '{v[NR]=$1} END {if (NR) print v[int((NR+1)/2)]; else print "nan"}'; }
bench_rss_kib() {  # pid...: summed VmRSS
  local pid sum=0 v
  for pid in "$@"; do
    v=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
    [ -n "$v" ] || bench_die "cannot read the RSS of process $pid"
    sum=$((sum + v))
  done
  echo "$sum"
}

bench_header() {
  printf '%-38s %10s %10s %-12s %-6s %7s  %-12s %-6s  %s\n' "figure" "syncsrv" "anchor" "(anchor is)" "unit" "ratio" \
    "goal" "" "load average"
}
# GOAL is "-" (no goal) or comma-separated conditions, all of which must hold:
# ">=0.9x" / "<=0.4x" compare the ratio ours/anchor, ">=N" / "<=N" compare ours.
bench_row() {  # name ours anchor unit goal [anchor name]
  awk -v n="$1" -v s="$2" -v a="$3" -v u="$4" -v goal="$5" -v an="${6:-}" -v load="$(bench_loadavg)" 'BEGIN {
    rs = (a + 0 > 0) ? sprintf("%6.2fx", s / a) : "     -"
    verdict = "-"
    if (goal != "-") {
      verdict = "met"
      k = split(goal, cond, ",")
      for (i = 1; i <= k; i++) {
        c = cond[i]; op = substr(c, 1, 2); v = substr(c, 3)
        if (v ~ /x$/) { if (!(a + 0 > 0)) { verdict = "MISSED"; continue }; x = s / a; v = substr(v, 1, length(v) - 1) }
        else x = s
        if ((op == ">=" && !(x >= v + 0)) || (op == "<=" && !(x <= v + 0)) || x != x) verdict = "MISSED"
      }
    }
    as = (a == "" || a == "-") ? sprintf("%10s", "-") : sprintf("%10.2f", a)
    printf "%-38s %10.2f %s %-12s %-6s %7s  %-12s %-6s  %s\n", n, s, as, an, u, rs, goal, verdict, load
  }'
}

# ---- Python helper ----
bench_write_py() {
  cat >"$BENCH_DIR/bench_helper.py" <<'PY'
"""Timed starts and fixture making for the benchmark scripts.

  until-file LOG PATH TIMEOUT -- CMD...       seconds from exec of CMD until PATH
                                              exists with nonzero size (5 ms polls)
  until-http LOG PORT PATH TIMEOUT -- CMD...  seconds from exec of CMD until GET PATH
                                              on 127.0.0.1:PORT answers 200 (tight loop)
  mkfiles DIR COUNT SIZE FOLDERS PREFIX       COUNT files of SIZE random bytes spread
                                              over FOLDERS subfolders (0: none)
  part-offset FILE                            offset of the first part's data in a
                                              stored multipart body
  check-index JSON CONTENT COUNT              the index lists COUNT files, sampled
                                              hashes are right
CMD is stopped (SIGTERM) once measured; its pid goes to $BENCH_PIDFILE first so
that the caller's exit trap can stop it if this helper dies.
"""
import os
import signal
import socket
import subprocess
import sys
import time


def spawn(log, cmd):
    out = open(log, "ab")
    t0 = time.perf_counter()
    p = subprocess.Popen(cmd, stdout=out, stderr=out, stdin=subprocess.DEVNULL)
    with open(os.environ["BENCH_PIDFILE"], "a") as f:
        f.write(f"{p.pid}\n")
    return t0, p


def stop(p):
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(timeout=20)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def fail(p, why):
    if p.poll() is None:
        stop(p)
    sys.exit(f"bench_helper: {why}")


def until_file(log, path, timeout, cmd):
    t0, p = spawn(log, cmd)
    while True:
        try:
            if os.stat(path).st_size > 0:
                break
        except FileNotFoundError:
            pass
        if p.poll() is not None:
            fail(p, f"{cmd[0]} exited ({p.returncode}) before {path} appeared")
        if time.perf_counter() - t0 > timeout:
            fail(p, f"no {path} after {timeout} s")
        time.sleep(0.005)
    t = time.perf_counter() - t0
    stop(p)
    return t


def until_http(log, port, path, timeout, cmd):
    req = f"GET {path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n".encode()
    t0, p = spawn(log, cmd)
    while True:
        if time.perf_counter() - t0 > timeout:
            fail(p, f"no 200 on {path} after {timeout} s")
        s = socket.socket()
        try:
            s.connect(("127.0.0.1", port))
        except OSError:
            s.close()
            if p.poll() is not None:
                fail(p, f"{cmd[0]} exited ({p.returncode}) before answering")
            # A quarter of a millisecond keeps the poller from taking the CPU
            # the starting server needs.
            time.sleep(0.00025)
            continue
        try:
            s.settimeout(timeout)
            s.sendall(req)
            head = b""
            while b"\r\n" not in head:
                b = s.recv(256)
                if not b:
                    break
                head += b
        except OSError:
            head = b""
        finally:
            s.close()
        if head.startswith(b"HTTP/1.1 200") or head.startswith(b"HTTP/1.0 200"):
            break
    t = time.perf_counter() - t0
    stop(p)
    return t


def mkfiles(d, count, size, folders, prefix):
    for i in range(count):
        sub = os.path.join(d, f"{prefix}{i % folders:04d}") if folders > 0 else d
        if i < folders or folders == 0 and i == 0:
            os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, f"{prefix}{i:06d}.bin"), "wb") as f:
            left = size
            while left > 0:
                n = min(left, 1 << 22)
                f.write(os.urandom(n))
                left -= n


def part_offset(path):
    with open(path, "rb") as f:
        head = f.read(1 << 16)
    i = head.find(b'filename="')
    j = head.find(b"\r\n\r\n", i) if i >= 0 else -1
    if j < 0:
        sys.exit(f"bench_helper: no file part at the start of {path}")
    return j + 4


def check_index(index, content, count):
    """The index lists `count` files, and three of them with their true SHA-256."""
    import hashlib
    import json
    with open(index, "rb") as f:
        entries = json.load(f)
    if len(entries) != count:
        sys.exit(f"bench_helper: {index} lists {len(entries)} files, not {count}")
    for e in (entries[0], entries[len(entries) // 2], entries[-1]):
        rel = e["relative_path"]
        full = next((p for p in (os.path.join(content, rel), os.path.join(os.path.dirname(content), rel))
                     if os.path.isfile(p)), None)
        if full is None:
            sys.exit(f"bench_helper: {rel} of {index} is not under {content}")
        h = hashlib.sha256()
        with open(full, "rb") as f:
            while b := f.read(1 << 20):
                h.update(b)
        if e.get("hash", "").lower() != h.hexdigest():
            sys.exit(f"bench_helper: {index} has hash {e.get('hash')} for {rel}, the file {h.hexdigest()}")


def main(a):
    if a[0] == "until-file" and a[4] == "--":
        print(f"{until_file(a[1], a[2], float(a[3]), a[5:]):.6f}")
    elif a[0] == "until-http" and a[5] == "--":
        print(f"{until_http(a[1], int(a[2]), a[3], float(a[4]), a[6:]):.6f}")
    elif a[0] == "mkfiles":
        mkfiles(a[1], int(a[2]), int(a[3]), int(a[4]), a[5])
    elif a[0] == "part-offset":
        print(part_offset(a[1]))
    elif a[0] == "check-index":
        check_index(a[1], a[2], int(a[3]))
    else:
        sys.exit(f"bench_helper: bad arguments {a}")


main(sys.argv[1:])
PY
}
bench_py() { python3 "$BENCH_DIR/bench_helper.py" "$@"; }
