#!/usr/bin/env bash
# syncsrv-client against syncsrv behind real nginx with TLS, configured by
# examples/nginx/syncsrv.conf: https with a private CA (--cacert), the 308
# from the plain-HTTP port followed up to https, and certificates refused for
# the wrong host or an untrusted issuer, with the check that failed named.
# Nothing here resolves a name: a fresh system may have no /etc/hosts, so the
# client reaches nginx by address and names the server with --host.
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
# shellcheck source=../support/nginx_front.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/nginx_front.sh" || exit 1
require_front
[ -x "$client_bin" ] || { echo "FAIL: no client binary at $client_bin" >&2; exit 1; }
front_init syncsrv-client-tls

# ---- the data, and a private CA that signs a certificate for localhost and 127.0.0.1 ----

root=$T/data/root
mkdir -p "$T/cfg" "$root/Proj/content/sub" || exit 1
head -c 700000 /dev/urandom >"$root/Proj/content/big.bin"
echo "small" >"$root/Proj/content/sub/small.txt"
cat >"$T/cfg/config.yml" <<EOF
server: {host: 127.0.0.1, port: 9813}
instances:
  - hosts: [localhost, 127.0.0.1]
    paths: {sync_root: $root, json_output_dir: $T/data/json, logs_dir: $T/data/logs}
EOF

make_ca_and_cert
start_syncsrv

# ---- nginx, with the example rewritten for this test ----

# The certificate names localhost, so the server does too (and, as the only
# server on its ports, nginx answers requests for 127.0.0.1 with it).
localhost_site() {
  rewrite "$1" '^\( *\)server_name sync\.example\.org;' '\1server_name localhost;'
  # The redirect keeps its form; only the port of this test's TLS listener is added.
  rewrite "$1" 'return 308 https://$host$request_uri;' "return 308 https://\$host:$https_port\$request_uri;"
}
start_nginx localhost_site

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

# ---- https with the private CA, at 127.0.0.1 under the name localhost ----

sync "https with --cacert" 0 "https://127.0.0.1:$https_port" "$T/d1" --cacert "$T/ca.pem" --host localhost
same_files "$T/d1" "https with --cacert"
grep -q '"downloaded":2' "$T/out" || bad "https with --cacert: $(cat "$T/out")"

# ---- http on the redirecting port: the 308 leads to https on the same host ----

# By address alone: the redirect names 127.0.0.1, checked against the
# certificate's address.
sync "http, redirected" 0 "http://127.0.0.1:$http_port" "$T/d2" --cacert "$T/ca.pem"
same_files "$T/d2" "http, redirected"
# Port 80 answered the first request (the ping) with 308; being permanent, the
# move holds for the rest of the run: nothing else asked there.
redirected=$(grep -c '" 308 ' "$T/nginx/access.log")
[ "$redirected" = 1 ] || bad "http, redirected: $redirected answers of 308, expected only the first request's"

# ---- refused certificates: nothing is fetched ----

# refused NAME WORDS...: the error names the check that failed, and the name expected.
refused() {
  local name=$1 word
  shift
  for word in "$@"; do
    grep -qiF -- "$word" "$T/err" || bad "$name: the error does not say '$word': $(cat "$T/err")"
  done
  if grep -qi "unspecified" "$T/err"; then bad "$name: the reason is left unspecified: $(cat "$T/err")"; fi
}
sync "--host naming another server" 3 "https://127.0.0.1:$https_port" "$T/d3" --cacert "$T/ca.pem" --host other.example
refused "--host naming another server" "name mismatch" "other.example"
sync "an address the certificate does not name" 3 "https://127.0.0.1:$https_port" "$T/d4" --cacert "$T/ca.pem" \
  --host 127.0.0.2
refused "an address the certificate does not name" "name mismatch" "127.0.0.2"
sync "a CA the system does not trust" 3 "https://127.0.0.1:$https_port" "$T/d5" --host localhost
refused "a CA the system does not trust" "untrusted"
for d in d3 d4 d5; do
  [ ! -e "$T/$d/content" ] || bad "$d: files were written although the certificate was refused"
done

if [ "$status" -eq 0 ]; then
  echo "PASS: syncsrv-client over TLS through nginx ($(nginx -v 2>&1))"
fi
exit "$status"
