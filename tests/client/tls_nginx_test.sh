#!/usr/bin/env bash
# syncsrv-client against syncsrv behind real nginx with TLS, configured by
# examples/nginx/syncsrv.conf: https with a private CA (--cacert), the 308
# from the plain-HTTP port followed up to https, and certificates refused for
# the wrong host or an untrusted issuer.
#
#   tls_nginx_test.sh SYNCSRV_BINARY CLIENT_BINARY EXAMPLE_CONF
#
# The example is used as shipped except for the lines a test cannot keep
# (ports, certificate, cache folder, upstream address, and the redirect's
# port). Exits 77 (skipped) when nginx, openssl or curl is missing.
set -uo pipefail

if [ $# -ne 3 ]; then
  echo "usage: $0 SYNCSRV_BINARY CLIENT_BINARY EXAMPLE_CONF" >&2
  exit 2
fi
server_bin=$1
client_bin=$2
example=$3
PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin

for tool in nginx openssl curl; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed (scripts/install-deps.sh installs it)"
    exit 77
  fi
done
[ -x "$server_bin" ] || { echo "FAIL: no server binary at $server_bin" >&2; exit 1; }
[ -x "$client_bin" ] || { echo "FAIL: no client binary at $client_bin" >&2; exit 1; }
[ -r "$example" ] || { echo "FAIL: no example configuration at $example" >&2; exit 1; }

T=$(mktemp -d "${TMPDIR:-/tmp}/syncsrv-client-tls.XXXXXX") || exit 1
srv_pid=""
ngx_pid=""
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

cleanup() {
  if [ -n "$ngx_pid" ]; then
    local workers
    workers=$(pgrep -P "$ngx_pid" 2>/dev/null)
    stop_pid "$ngx_pid"
    for w in $workers; do kill -KILL "$w" 2>/dev/null; done
  fi
  [ -n "$srv_pid" ] && stop_pid "$srv_pid"
  if [ "$status" -ne 0 ]; then
    for f in "$T/syncsrv.log" "$T/nginx/error.log" "$T/nginx/access.log"; do
      [ -s "$f" ] && { echo "---- last lines of $(basename "$f") ----"; tail -n 25 "$f"; }
    done
  fi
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

# ---- the data, and a private CA that signs a certificate for localhost ----

root=$T/data/root
mkdir -p "$T/cfg" "$root/Proj/content/sub" "$T/nginx/tmp" "$T/cache" || exit 1
head -c 700000 /dev/urandom >"$root/Proj/content/big.bin"
echo "small" >"$root/Proj/content/sub/small.txt"
cat >"$T/cfg/config.yml" <<EOF
server: {host: 127.0.0.1, port: 9813}
instances:
  - hosts: [localhost]
    paths: {sync_root: $root, json_output_dir: $T/data/json, logs_dir: $T/data/logs}
EOF

{
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=syncsrv test CA" \
    -keyout "$T/ca.key" -out "$T/ca.pem" &&
    openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout "$T/key.pem" -out "$T/cert.csr" &&
    printf 'subjectAltName=DNS:localhost\n' >"$T/ext.cnf" &&
    openssl x509 -req -in "$T/cert.csr" -CA "$T/ca.pem" -CAkey "$T/ca.key" -CAcreateserial -days 1 \
      -extfile "$T/ext.cnf" -out "$T/cert.pem"
} >"$T/openssl.log" 2>&1 || die "openssl could not make the certificates: $(cat "$T/openssl.log")"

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
  rewrite "$site" '^ *listen \[::\]:.*$' ''
  rewrite "$site" '^\( *\)server_name sync\.example\.org;' '\1server_name localhost;'
  # The redirect keeps its form; only the port of this test's TLS listener is added.
  rewrite "$site" 'return 308 https://$host$request_uri;' "return 308 https://\$host:$https_port\$request_uri;"
  rewrite "$site" '^\( *\)ssl_certificate  *[^ ;]*;' "\1ssl_certificate $T/cert.pem;"
  rewrite "$site" '^\( *\)ssl_certificate_key  *[^ ;]*;' "\1ssl_certificate_key $T/key.pem;"
  rewrite "$site" 'proxy_cache_path /var/cache/nginx/syncsrv ' "proxy_cache_path $T/cache "
  {
    [ "$(id -u)" -eq 0 ] && echo "user root;"
    cat <<EOF
daemon off;
worker_processes 1;
pid $T/nginx/nginx.pid;
error_log $T/nginx/error.log notice;
events { worker_connections 256; }
http {
    access_log $T/nginx/access.log;
    client_body_temp_path $T/nginx/tmp/body;
    proxy_temp_path $T/nginx/tmp/proxy;
    fastcgi_temp_path $T/nginx/tmp/fastcgi;
    uwsgi_temp_path $T/nginx/tmp/uwsgi;
    scgi_temp_path $T/nginx/tmp/scgi;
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
      code=$(curl -s --cacert "$T/ca.pem" -o /dev/null -w '%{http_code}' --max-time 2 \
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

# sync NAME WANT_CODE URL DIR [client args]: runs one sync; its code must be WANT_CODE.
sync() {
  local name=$1 want=$2 url=$3 dir=$4 code
  shift 4
  timeout 60 "$client_bin" "$url" Proj "$dir" --json "$@" >"$T/out" 2>"$T/err"
  code=$?
  [ "$code" = "$want" ] || bad "$name: exit code $code, expected $want: $(tail -n 3 "$T/err")"
}
# same_files DIR: the project's files arrived byte for byte.
same_files() {
  cmp -s "$1/content/big.bin" "$root/Proj/content/big.bin" || bad "$2: big.bin differs or is missing"
  cmp -s "$1/content/sub/small.txt" "$root/Proj/content/sub/small.txt" || bad "$2: small.txt differs or is missing"
}

# ---- https with the private CA; localhost names the nginx listener on 127.0.0.1 ----

sync "https with --cacert" 0 "https://localhost:$https_port" "$T/d1" --cacert "$T/ca.pem"
same_files "$T/d1" "https with --cacert"
grep -q '"downloaded":2' "$T/out" || bad "https with --cacert: $(cat "$T/out")"

# ---- http on the redirecting port: the 308 leads to https on the same host ----

sync "http, redirected" 0 "http://localhost:$http_port" "$T/d2" --cacert "$T/ca.pem"
same_files "$T/d2" "http, redirected"
# Port 80 answered the first request (the ping) with 308; being permanent, the
# move holds for the rest of the run: nothing else asked there.
redirected=$(grep -c '" 308 ' "$T/nginx/access.log")
[ "$redirected" = 1 ] || bad "http, redirected: $redirected answers of 308, expected only the first request's"

# ---- refused certificates: nothing is fetched ----

sync "an address the certificate does not name" 3 "https://127.0.0.1:$https_port" "$T/d3" --cacert "$T/ca.pem"
grep -qi "certificate\|hostname mismatch" "$T/err" || bad "wrong host: no word of the certificate: $(cat "$T/err")"
sync "--host naming another server" 3 "https://localhost:$https_port" "$T/d4" --cacert "$T/ca.pem" --host other.example
sync "a CA the system does not trust" 3 "https://localhost:$https_port" "$T/d5"
grep -qi "certificate" "$T/err" || bad "untrusted CA: no word of the certificate: $(cat "$T/err")"
for d in d3 d4 d5; do
  [ ! -e "$T/$d/content" ] || bad "$d: files were written although the certificate was refused"
done

if [ "$status" -eq 0 ]; then
  echo "PASS: syncsrv-client over TLS through nginx ($(nginx -v 2>&1))"
fi
exit "$status"
