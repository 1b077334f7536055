# shellcheck shell=bash
# Sourced by the tests that put syncsrv behind real nginx, configured by
# examples/nginx/syncsrv.conf: the tool checks, a private work folder, the
# certificates, syncsrv and nginx on free loopback ports, and a clean-up that
# stops every process started here.
#
# The test sets server_bin (the syncsrv binary) and example (the shipped
# configuration) before calling anything here. This file sets T (the work
# folder), status (0 until die or bad), srv_port, srv_pid, https_port,
# http_port, ngx_pid, and tls_trust (the curl arguments that trust the
# certificate).

# nginx lives in /usr/sbin, which a normal user's PATH may leave out.
PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin

# require_front: exits 77 (skipped) when nginx, openssl or curl is missing, and
# fails when the server binary or the example is not there.
require_front() {
  local tool
  for tool in nginx openssl curl; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "SKIP: $tool is not installed (scripts/install-deps.sh installs it)"
      exit 77
    fi
  done
  [ -x "$server_bin" ] || { echo "FAIL: no server binary at $server_bin" >&2; exit 1; }
  [ -r "$example" ] || { echo "FAIL: no example configuration at $example" >&2; exit 1; }
}

# front_init PREFIX: makes the work folder T (named PREFIX.XXXXXX) and arms the
# clean-up. A test with processes of its own replaces the EXIT trap with one
# that stops them and then calls cleanup.
front_init() {
  T=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX") || exit 1
  srv_pid=""
  ngx_pid=""
  status=0
  tls_trust=()
  trap cleanup EXIT
  trap 'exit 1' INT TERM
  mkdir -p "$T/nginx/tmp" "$T/cache" || exit 1
}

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
  if [ -n "$ngx_pid" ]; then
    # The master ends its workers when it stops; only a master that had to be
    # killed leaves them, and they are its children.
    local workers w
    workers=$(pgrep -P "$ngx_pid" 2>/dev/null)
    stop_pid "$ngx_pid"
    for w in $workers; do kill -KILL "$w" 2>/dev/null; done
  fi
  [ -n "$srv_pid" ] && stop_pid "$srv_pid"
  [ "$status" -ne 0 ] && show_logs
  rm -rf "$T"
}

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

# ---- certificates: $T/cert.pem and $T/key.pem for localhost ----

# make_self_signed_cert: a certificate no client trusts; curl skips the check.
make_self_signed_cert() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost \
    -keyout "$T/key.pem" -out "$T/cert.pem" >"$T/openssl.log" 2>&1 ||
    die "openssl could not make a certificate: $(cat "$T/openssl.log")"
  tls_trust=(-k)
}

# make_ca_and_cert: a private CA ($T/ca.pem) that signs the certificate, which
# names localhost and the address 127.0.0.1 in its subjectAltName as hostname
# checks require: a client may reach it by address, with no name to resolve.
make_ca_and_cert() {
  {
    openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=syncsrv test CA" \
      -keyout "$T/ca.key" -out "$T/ca.pem" &&
      openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout "$T/key.pem" -out "$T/cert.csr" &&
      printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$T/ext.cnf" &&
      openssl x509 -req -in "$T/cert.csr" -CA "$T/ca.pem" -CAkey "$T/ca.key" -CAcreateserial -days 1 \
        -extfile "$T/ext.cnf" -out "$T/cert.pem"
  } >"$T/openssl.log" 2>&1 || die "openssl could not make the certificates: $(cat "$T/openssl.log")"
  tls_trust=(--cacert "$T/ca.pem")
}

# ---- syncsrv, configured by $T/cfg ----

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

# ---- nginx, with the example rewritten for the test ----

# rewrite FILE SED_PATTERN REPLACEMENT: every line matching the pattern is
# changed; a pattern the example no longer has is a failure, since the test
# would otherwise run against addresses it does not control.
rewrite() {
  local file=$1 pattern=$2 replacement=$3
  grep -q -e "$pattern" "$file" || die "the example has no line matching '$pattern'; update the test's rewrite"
  sed -i -e "s|$pattern|$replacement|" "$file"
}

# write_nginx_conf EDIT HTTP_DIRECTIVES: the example with this run's ports,
# upstream, certificate and cache folder, then the test's own rewrites (the
# function EDIT, given the copied file), included from a main configuration
# whose http block also holds HTTP_DIRECTIVES.
write_nginx_conf() {
  local edit=$1 directives=$2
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
  "$edit" "$site"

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
    log_format fronttest '\$remote_addr "\$request" \$status upstream=\$upstream_status cache=\$upstream_cache_status';
    access_log $T/nginx/access.log fronttest;
    client_body_temp_path $T/nginx/tmp/body;
    proxy_temp_path $T/nginx/tmp/proxy;
    fastcgi_temp_path $T/nginx/tmp/fastcgi;
    uwsgi_temp_path $T/nginx/tmp/uwsgi;
    scgi_temp_path $T/nginx/tmp/scgi;
$directives
    include $site;
}
EOF
  } >"$T/nginx/nginx.conf"
}

# start_nginx EDIT [HTTP_DIRECTIVES]: nginx on a free pair of ports (see
# write_nginx_conf), once its TLS listener answers /health.
start_nginx() {
  local edit=$1 directives=${2:-}
  local attempt i code
  for ((attempt = 0; attempt < 5; attempt++)); do
    https_port=$(free_port) || die "no free port for nginx"
    http_port=$(free_port) || die "no free port for nginx"
    write_nginx_conf "$edit" "$directives"
    nginx -t -p "$T/nginx/" -c "$T/nginx/nginx.conf" >"$T/nginx-t.log" 2>&1 ||
      die "nginx -t refuses the example: $(cat "$T/nginx-t.log")"
    : >"$T/nginx/error.log"
    nginx -p "$T/nginx/" -c "$T/nginx/nginx.conf" >"$T/nginx/stdout.log" 2>&1 &
    ngx_pid=$!
    for ((i = 0; i < 100; i++)); do
      kill -0 "$ngx_pid" 2>/dev/null || break
      code=$(curl -s "${tls_trust[@]}" -o /dev/null -w '%{http_code}' --max-time 2 \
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
