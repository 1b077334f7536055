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
# shellcheck source=../support/nginx_front.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/nginx_front.sh" || exit 1
require_front
front_init syncsrv-proxy
# The long poll below runs in the background; it is stopped before the rest.
poll_pid=""
trap 'stop_pid "$poll_pid"; cleanup' EXIT

# header FILE NAME: the value of a response header (case-insensitive name).
header() {
  tr -d '\r' <"$1" | sed -n "s/^$2: *//Ip" | tail -n 1
}

# ---- the data: one public project, one protected by a password ----

root=$T/data/root
mkdir -p "$T/cfg" "$root/Proj/content" "$root/Vault_pw4vault_/content" || exit 1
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

make_self_signed_cert
start_syncsrv

# ---- nginx, with the example rewritten for this test ----

# A cached copy that runs out within the test.
short_cache() {
  rewrite "$1" 'proxy_cache_valid 200 1m;' 'proxy_cache_valid 200 1s;'
}
# Everything here runs on loopback; X-Test-Client-Address lets a request play
# a client from elsewhere (nginx's $remote_addr becomes its value). Debian's
# nginx.conf turns gzip on for the http block; here for every type, so that a
# download location that let it through would show.
start_nginx short_cache '    set_real_ip_from 127.0.0.1;
    real_ip_header X-Test-Client-Address;
    gzip on;
    gzip_types *;'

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
