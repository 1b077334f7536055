#!/usr/bin/env bash
# syncsrv behind real nginx, configured by examples/nginx/syncsrv.conf: every
# request below goes through the proxy over TLS, as a sync client's would.
#
#   nginx_proxy_test.sh SYNCSRV_BINARY EXAMPLE_CONF
#
# The example is used as shipped except for the lines a test cannot keep
# (ports, certificate, cache folder, upstream address, and a cache lifetime
# short enough to watch it run out). Exits 77 (skipped) when nginx, openssl or
# curl is missing.
set -uo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 SYNCSRV_BINARY EXAMPLE_CONF" >&2
  exit 2
fi
server_bin=$1
example=$2
# nginx lives in /usr/sbin, which a normal user's PATH may leave out.
PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin

for tool in nginx openssl curl; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed (scripts/install-deps.sh installs it)"
    exit 77
  fi
done
[ -x "$server_bin" ] || { echo "FAIL: no server binary at $server_bin" >&2; exit 1; }
[ -r "$example" ] || { echo "FAIL: no example configuration at $example" >&2; exit 1; }

T=$(mktemp -d "${TMPDIR:-/tmp}/syncsrv-proxy.XXXXXX") || exit 1
srv_pid=""
ngx_pid=""
poll_pid=""
status=0

stop_pid() {  # stop_pid PID: SIGTERM, then SIGKILL after 10 s
  local pid=$1 i
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  return 0
}

show_logs() {
  local f
  for f in "$T/syncsrv.log" "$T/nginx/error.log" "$T/nginx/access.log"; do
    [ -s "$f" ] || continue
    echo "---- last lines of $(basename "$f") ----"
    tail -n 25 "$f"
  done
}

cleanup() {
  [ -n "$poll_pid" ] && stop_pid "$poll_pid"
  if [ -n "$ngx_pid" ]; then
    # The master ends its workers when it stops; only a master that had to be
    # killed leaves them, and they are its children.
    local workers
    workers=$(pgrep -P "$ngx_pid" 2>/dev/null)
    stop_pid "$ngx_pid"
    for w in $workers; do kill -KILL "$w" 2>/dev/null; done
  fi
  [ -n "$srv_pid" ] && stop_pid "$srv_pid"
  [ "$status" -ne 0 ] && show_logs
  rm -rf "$T"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

die() {
  echo "FAIL: $*" >&2
  status=1
  exit 1
}
bad() {
  echo "FAIL: $*" >&2
  status=1
}

# A loopback port below the kernel's ephemeral range that nothing listens on;
# a start that still loses the race is retried with other ports.
used_ports=" "
free_port() {
  local p i
  for ((i = 0; i < 200; i++)); do
    p=$((20000 + RANDOM % 12000))
    case $used_ports in *" $p "*) continue ;; esac
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      used_ports="$used_ports$p "
      echo "$p"
      return 0
    fi
  done
  return 1
}

# header FILE NAME: the value of a response header (case-insensitive name).
header() {
  tr -d '\r' <"$1" | sed -n "s/^$2: *//Ip" | tail -n 1
}

# ---- the data: one public project, one protected by a password ----

root=$T/data/root
mkdir -p "$T/cfg" "$root/Proj/content" "$root/Vault_pw4vault_/content" "$T/nginx/tmp" "$T/cache" || exit 1
head -c 6000 /dev/urandom >"$root/Proj/content/small.bin"
head -c 1500000 /dev/urandom >"$root/Proj/content/big.bin"
head -c 300000 /dev/urandom >"$root/Vault_pw4vault_/content/secret.bin"
head -c 200000 /dev/urandom >"$T/upload.bin"
cat >"$T/cfg/config.yml" <<EOF
server: {host: 127.0.0.1, port: 9813}
security: {admin_local_only: true}
instances:
  - hosts: [localhost]
    paths: {sync_root: $root, json_output_dir: $T/data/json, logs_dir: $T/data/logs}
EOF

openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost \
  -keyout "$T/key.pem" -out "$T/cert.pem" >"$T/openssl.log" 2>&1 ||
  die "openssl could not make a certificate: $(cat "$T/openssl.log")"

# ---- syncsrv ----

start_syncsrv() {
  local attempt i code
  for ((attempt = 0; attempt < 5; attempt++)); do
    srv_port=$(free_port) || die "no free port for syncsrv"
    SERVER_PORT=$srv_port "$server_bin" -config "$T/cfg" -no-watcher >"$T/syncsrv.log" 2>&1 &
    srv_pid=$!
    for ((i = 0; i < 100; i++)); do
      kill -0 "$srv_pid" 2>/dev/null || break
      code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 -H 'Host: localhost' "http://127.0.0.1:$srv_port/health")
      if [ "$code" = 200 ] && kill -0 "$srv_pid" 2>/dev/null; then return 0; fi
      sleep 0.1
    done
    stop_pid "$srv_pid"
    srv_pid=""
  done
  die "syncsrv did not answer /health on any of 5 ports"
}
start_syncsrv

# ---- nginx, with the example rewritten for this test ----

# rewrite FILE SED_PATTERN REPLACEMENT: every line matching the pattern is
# changed; a pattern the example no longer has is a failure, since the test
# would otherwise run against addresses it does not control.
rewrite() {
  local file=$1 pattern=$2 replacement=$3
  grep -q -e "$pattern" "$file" || die "the example has no line matching '$pattern'; update the test's rewrite"
  sed -i -e "s|$pattern|$replacement|" "$file"
}

write_nginx_conf() {
  local site=$T/nginx/syncsrv.conf
  cp "$example" "$site" || die "cannot copy $example"
  rewrite "$site" 'server 127\.0\.0\.1:9813;' "server 127.0.0.1:$srv_port;"
  rewrite "$site" '^\( *\)listen 443 ssl http2;' "\1listen 127.0.0.1:$https_port ssl http2;"
  rewrite "$site" '^\( *\)listen 80;' "\1listen 127.0.0.1:$http_port;"
  # IPv6 may be missing in a container; the loopback address above is enough.
  rewrite "$site" '^ *listen \[::\]:.*$' ''
  rewrite "$site" '^\( *\)ssl_certificate  *[^ ;]*;' "\1ssl_certificate $T/cert.pem;"
  rewrite "$site" '^\( *\)ssl_certificate_key  *[^ ;]*;' "\1ssl_certificate_key $T/key.pem;"
  rewrite "$site" 'proxy_cache_path /var/cache/nginx/syncsrv ' "proxy_cache_path $T/cache "
  rewrite "$site" 'proxy_cache_valid 200 1m;' 'proxy_cache_valid 200 1s;'

  {
    # As root, the workers would otherwise switch to a user that cannot enter
    # the private temporary folder.
    [ "$(id -u)" -eq 0 ] && echo "user root;"
    cat <<EOF
daemon off;
worker_processes 1;
pid $T/nginx/nginx.pid;
error_log $T/nginx/error.log notice;
events { worker_connections 256; }
http {
    log_format proxytest '\$remote_addr "\$request" \$status upstream=\$upstream_status cache=\$upstream_cache_status';
    access_log $T/nginx/access.log proxytest;
    client_body_temp_path $T/nginx/tmp/body;
    proxy_temp_path $T/nginx/tmp/proxy;
    fastcgi_temp_path $T/nginx/tmp/fastcgi;
    uwsgi_temp_path $T/nginx/tmp/uwsgi;
    scgi_temp_path $T/nginx/tmp/scgi;
    # Everything here runs on loopback; this header lets a request play a
    # client from elsewhere (nginx's \$remote_addr becomes its value).
    set_real_ip_from 127.0.0.1;
    real_ip_header X-Test-Client-Address;
    # Debian's nginx.conf turns gzip on for the http block; here for every
    # type, so that a download location that let it through would show.
    gzip on;
    gzip_types *;
    include $site;
}
EOF
  } >"$T/nginx/nginx.conf"
}

start_nginx() {
  local attempt i code
  for ((attempt = 0; attempt < 5; attempt++)); do
    https_port=$(free_port) || die "no free port for nginx"
    http_port=$(free_port) || die "no free port for nginx"
    write_nginx_conf
    nginx -t -p "$T/nginx/" -c "$T/nginx/nginx.conf" >"$T/nginx-t.log" 2>&1 ||
      die "nginx -t refuses the example: $(cat "$T/nginx-t.log")"
    : >"$T/nginx/error.log"
    nginx -p "$T/nginx/" -c "$T/nginx/nginx.conf" >"$T/nginx/stdout.log" 2>&1 &
    ngx_pid=$!
    for ((i = 0; i < 100; i++)); do
      kill -0 "$ngx_pid" 2>/dev/null || break
      code=$(curl -sk -o /dev/null -w '%{http_code}' --max-time 2 \
        --resolve "localhost:$https_port:127.0.0.1" "https://localhost:$https_port/health")
      if [ "$code" = 200 ] && kill -0 "$ngx_pid" 2>/dev/null; then return 0; fi
      sleep 0.1
    done
    stop_pid "$ngx_pid"
    ngx_pid=""
    grep -q "Address already in use" "$T/nginx/error.log" "$T/nginx/stdout.log" 2>/dev/null ||
      die "nginx did not start: $(cat "$T/nginx/stdout.log" "$T/nginx/error.log" 2>/dev/null)"
  done
  die "nginx did not start on any of 5 port pairs"
}
start_nginx

base="https://localhost:$https_port"
# req ARGS...: curl through the proxy over TLS, accepting gzip as clients do;
# the body goes where -o says, the answer's status is printed.
req() {
  curl -sS -k --compressed --resolve "localhost:$https_port:127.0.0.1" --max-time 20 -w '%{http_code}' "$@"
}

# ---- the plain-HTTP server only sends clients to TLS, method kept ----

got=$(curl -sS -o /dev/null -w '%{http_code} %{redirect_url}' --max-time 10 \
  -H 'Host: localhost' "http://127.0.0.1:$http_port/list_projects?x=1")
[ "$got" = "308 https://localhost/list_projects?x=1" ] ||
  bad "port 80 should answer 308 to https://localhost/list_projects?x=1, answered '$got'"

# ---- a whole download arrives byte for byte ----

code=$(req -o "$T/got-big" "$base/download_file/Proj/content/big.bin")
[ "$code" = 200 ] || bad "whole download: expected 200, got $code"
cmp -s "$T/got-big" "$root/Proj/content/big.bin" ||
  bad "whole download: the bytes differ from the file ($(wc -c <"$T/got-big") of 1500000 bytes)"

# ---- a broken download resumed with If-Range ----

# check_resume NAME URL FILE [curl args]: the first 100000 bytes, then the rest
# on the condition that the file is unchanged, together equal FILE; a
# validator that no longer matches brings the whole file instead.
check_resume() {
  local name=$1 url=$2 file=$3
  shift 3
  local size code validator range
  size=$(wc -c <"$file")
  code=$(req "$@" -r 0-99999 -D "$T/h1" -o "$T/part1" "$url")
  range=$(header "$T/h1" Content-Range)
  [ "$code" = 206 ] || { bad "$name: first part: expected 206, got $code"; return; }
  [ "$range" = "bytes 0-99999/$size" ] || bad "$name: first part: Content-Range '$range', expected 'bytes 0-99999/$size'"
  # The validator the download carries: its ETag, else its Last-Modified.
  validator=$(header "$T/h1" ETag)
  [ -n "$validator" ] || validator=$(header "$T/h1" Last-Modified)
  [ -n "$validator" ] || { bad "$name: the answer has neither ETag nor Last-Modified"; return; }
  code=$(req "$@" -r 100000- -H "If-Range: $validator" -D "$T/h2" -o "$T/part2" "$url")
  range=$(header "$T/h2" Content-Range)
  [ "$code" = 206 ] || bad "$name: rest with If-Range: $validator: expected 206, got $code"
  [ "$range" = "bytes 100000-$((size - 1))/$size" ] ||
    bad "$name: rest: Content-Range '$range', expected 'bytes 100000-$((size - 1))/$size'"
  cat "$T/part1" "$T/part2" | cmp -s - "$file" || bad "$name: the two parts together differ from the file"

  local stale='"0-0"'
  case $validator in \"* | W/*) ;; *) stale='Thu, 01 Jan 1970 00:00:00 GMT' ;; esac
  code=$(req "$@" -r 100000- -H "If-Range: $stale" -o "$T/part2" "$url")
  [ "$code" = 200 ] || bad "$name: If-Range with an outdated validator: expected 200 (the whole file), got $code"
  cmp -s "$T/part2" "$file" || bad "$name: If-Range with an outdated validator: the whole file should have come"
}
# A public file is answered from nginx's cached copy; a protected one is
# never cached, so there Range and If-Range reach syncsrv through the proxy.
check_resume "resume of a public file" "$base/download_file/Proj/content/big.bin" "$root/Proj/content/big.bin"
check_resume "resume of a protected file" "$base/download_file/Vault/content/secret.bin" \
  "$root/Vault_pw4vault_/content/secret.bin" -H 'X-Project-Password: pw4vault'

# ---- an unchanged file list is answered 304 ----

code=$(req -D "$T/h" -o "$T/list.json" "$base/file_list/Proj")
etag=$(header "$T/h" ETag)
[ "$code" = 200 ] || bad "file list: expected 200, got $code"
grep -q 'big\.bin' "$T/list.json" || bad "file list: big.bin is not listed: $(head -c 300 "$T/list.json")"
if [ -z "$etag" ]; then
  bad "file list: the answer through the proxy has no ETag"
else
  code=$(req -H "If-None-Match: $etag" -o "$T/body" "$base/file_list/Proj")
  [ "$code" = 304 ] || bad "file list with If-None-Match: $etag: expected 304, got $code"
  [ ! -s "$T/body" ] || bad "file list: a 304 with a body: $(head -c 200 "$T/body")"
  code=$(req -H 'If-None-Match: "something-else"' -o /dev/null "$base/file_list/Proj")
  [ "$code" = 200 ] || bad "file list with a different If-None-Match: expected 200, got $code"
fi

# ---- a long poll waiting behind the proxy is woken by a change ----

code=$(req -o "$T/changes.json" "$base/changes?since=0&wait=0")
rev=$(grep -o '"revision":[0-9]*' "$T/changes.json" | cut -d: -f2)
[ "$code" = 200 ] && [ -n "$rev" ] || die "/changes: expected 200 with a revision, got $code: $(cat "$T/changes.json")"
(
  start=$(date +%s%N)
  req --max-time 90 -o "$T/poll.json" "$base/changes?since=$rev&wait=60" >"$T/poll.code"
  echo $((($(date +%s%N) - start) / 1000000)) >"$T/poll.ms"
) &
poll_pid=$!
sleep 1
kill -0 "$poll_pid" 2>/dev/null ||
  bad "long poll: answered before any change ($(cat "$T/poll.code" 2>/dev/null)): $(cat "$T/poll.json" 2>/dev/null)"

code=$(req -o "$T/upload.json" -F 'path=Proj/content' -F "files=@$T/upload.bin;filename=pushed.bin" "$base/upload")
[ "$code" = 201 ] || bad "upload through the proxy: expected 201, got $code: $(cat "$T/upload.json")"
[ "$(cat "$T/upload.json")" = '{"errors":[],"saved":1}' ] || bad "upload: answer $(cat "$T/upload.json")"
cmp -s "$T/upload.bin" "$root/Proj/content/pushed.bin" || bad "upload: the stored file differs from the one sent"

for ((i = 0; i < 300; i++)); do
  kill -0 "$poll_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$poll_pid" 2>/dev/null; then
  bad "long poll: still waiting 30 s after the upload"
  stop_pid "$poll_pid"
else
  wait "$poll_pid"
  code=$(cat "$T/poll.code")
  ms=$(cat "$T/poll.ms")
  [ "$code" = 200 ] || bad "long poll: expected 200, got $code"
  grep -q '"has_changes":true' "$T/poll.json" || bad "long poll: has_changes is not true: $(cat "$T/poll.json")"
  newrev=$(grep -o '"revision":[0-9]*' "$T/poll.json" | cut -d: -f2)
  [ -n "$newrev" ] && [ "$newrev" -gt "$rev" ] || bad "long poll: revision '$newrev' is not past $rev"
  grep -q '"projects":\["Proj"\]' "$T/poll.json" || bad "long poll: Proj is not the changed project: $(cat "$T/poll.json")"
  [ "$ms" -lt 30000 ] || bad "long poll: answered after $ms ms, expected well before its 60 s wait"
fi
poll_pid=""

# ---- the admin guard sees the client's address, not one it claims ----

# To nginx the client is 203.0.113.7; its own forwarding headers say loopback.
outside=(-H 'X-Test-Client-Address: 203.0.113.7' -H 'X-Forwarded-For: 127.0.0.1' -H 'X-Real-IP: 127.0.0.1')
mkdir_body='{"path":"Proj/content","dirname":"from-admin"}'
code=$(req "${outside[@]}" -H 'Content-Type: application/json' --data "$mkdir_body" -o "$T/guard.json" "$base/mkdir")
[ "$code" = 403 ] || bad "admin from 203.0.113.7 claiming 127.0.0.1: expected 403, got $code"
[ "$(cat "$T/guard.json")" = '{"error":"admin endpoint is local-only"}' ] ||
  bad "admin from outside: expected the local-only error, got $(cat "$T/guard.json")"
[ ! -e "$root/Proj/content/from-admin" ] || bad "admin from outside: the folder was made although refused"
code=$(req "${outside[@]}" -F 'path=Proj/content' -F "files=@$T/upload.bin;filename=outside.bin" -o "$T/guard.json" "$base/upload")
[ "$code" = 403 ] || bad "upload from outside: expected 403, got $code: $(cat "$T/guard.json")"
[ ! -e "$root/Proj/content/outside.bin" ] || bad "upload from outside: the file was stored although refused"

code=$(req -H 'X-Forwarded-For: 127.0.0.1' -H 'Content-Type: application/json' --data "$mkdir_body" -o "$T/guard.json" "$base/mkdir")
[ "$code" = 201 ] || bad "admin from loopback: expected 201, got $code: $(cat "$T/guard.json")"
[ -d "$root/Proj/content/from-admin" ] || bad "admin from loopback: the folder was not made"

# ---- a protected project's files never enter the cache ----

code=$(req -D "$T/h" -o "$T/body" "$base/download_file/Vault/content/secret.bin")
[ "$code" = 401 ] || bad "protected file without its password: expected 401, got $code"
[ "$(header "$T/h" X-Project-Password-Required)" = 1 ] || bad "protected file: no X-Project-Password-Required: 1"
for round in first second; do
  code=$(req -H 'X-Project-Password: pw4vault' -D "$T/h" -o "$T/got-secret" "$base/download_file/Vault/content/secret.bin")
  [ "$code" = 200 ] || bad "protected file ($round time): expected 200, got $code"
  cmp -s "$T/got-secret" "$root/Vault_pw4vault_/content/secret.bin" || bad "protected file ($round time): bytes differ"
  cs=$(header "$T/h" X-Cache-Status)
  case $cs in "" | BYPASS) ;; *) bad "protected file ($round time): answered by the cache (X-Cache-Status: $cs)" ;; esac
done

# ---- the cache: kept, checked again with syncsrv, served while it is down ----

# cached_get: downloads small.bin; sets code and cs (X-Cache-Status).
cached_get() {
  rm -f "$T/got-small"
  code=$(req -D "$T/h" -o "$T/got-small" "$base/download_file/Proj/content/small.bin")
  cs=$(header "$T/h" X-Cache-Status)
}
# until_not_hit: repeats cached_get while the copy is fresh (1 s here).
until_not_hit() {
  local i
  for ((i = 0; i < 40; i++)); do
    cached_get
    [ "$cs" = HIT ] || return 0
    sleep 0.1
  done
}
small=$root/Proj/content/small.bin
cached_get
[ "$code $cs" = "200 MISS" ] || bad "first cached download: expected 200 MISS, got $code '$cs'"
cached_get
[ "$code $cs" = "200 HIT" ] || bad "second cached download: expected 200 HIT, got $code '$cs'"
cmp -s "$T/got-small" "$small" || bad "cached download: bytes differ"
until_not_hit
# Checked with syncsrv once expired; the unchanged file is confirmed, not sent again.
[ "$code $cs" = "200 REVALIDATED" ] || bad "expired copy: expected 200 REVALIDATED, got $code '$cs'"
cmp -s "$T/got-small" "$small" || bad "revalidated download: bytes differ"

stop_pid "$srv_pid"
srv_pid=""
until_not_hit
[ "$code $cs" = "200 STALE" ] || bad "with syncsrv stopped: expected the kept copy (200 STALE), got $code '$cs'"
cmp -s "$T/got-small" "$small" || bad "with syncsrv stopped: bytes differ from the file"
code=$(req -H 'X-Project-Password: pw4vault' -o /dev/null "$base/download_file/Vault/content/secret.bin")
[ "$code" = 502 ] || bad "protected file with syncsrv stopped: expected 502 (nothing cached), got $code"

if [ "$status" -eq 0 ]; then
  echo "PASS: syncsrv behind nginx ($(nginx -v 2>&1))"
fi
exit "$status"
