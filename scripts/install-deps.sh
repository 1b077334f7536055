#!/usr/bin/env bash
# Installs the Debian 12 packages syncsrv needs. Safe to run again: it only
# calls apt-get when something is missing.
#
#   install-deps.sh [build] [test] [bench]
#
#   build  build and run the server, and make its Debian package
#          (what scripts/demo.sh and scripts/package.sh need)
#   test   the test suite's own tools and libraries (GoogleTest, nginx, ...)
#   bench  the libraries the benchmarks in bench/ are built with
#
# Without arguments: all three. The test suite needs build and test.
set -euo pipefail

build_packages=(
  g++ cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev
  libyaml-cpp-dev zlib1g-dev libssl-dev
  libsystemd-dev  # readiness and watchdog reports to systemd
  dpkg-dev        # dpkg-shlibdeps: the Debian package's Depends
  file            # CPack's Debian generator looks at every file it packs with it
  curl            # scripts/demo.sh checks /health with it
)
test_packages=(
  libgtest-dev libgmock-dev
  openssl curl  # tests/proxy: syncsrv behind nginx over TLS
  procps        # pgrep: the proxy test stops what nginx started
)
# The proxy test runs an nginx binary of its own on loopback ports. Any
# installed nginx flavour serves; nginx-light is installed only when there is none.
test_nginx=nginx-light
bench_packages=(libbenchmark-dev)

groups=("$@")
[ ${#groups[@]} -gt 0 ] || groups=(build test bench)
wanted=()
want_nginx=0
for g in "${groups[@]}"; do
  case $g in
    build) wanted+=("${build_packages[@]}") ;;
    test) wanted+=("${test_packages[@]}"); want_nginx=1 ;;
    bench) wanted+=("${bench_packages[@]}") ;;
    *)
      echo "usage: $0 [build] [test] [bench]" >&2
      exit 2
      ;;
  esac
done

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

missing=()
for p in "${wanted[@]}"; do
  if ! installed "$p" && [[ " ${missing[*]} " != *" $p "* ]]; then missing+=("$p"); fi
done
if [ "$want_nginx" = 1 ] && [ ! -x /usr/sbin/nginx ] && ! command -v nginx > /dev/null 2>&1; then
  missing+=("$test_nginx")
fi
[ ${#missing[@]} -gt 0 ] || exit 0

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo > /dev/null 2>&1; then
    echo "install-deps.sh: missing ${missing[*]}; not root and no sudo: run it as root (su -c 'bash $0 $*')" >&2
    exit 1
  fi
  as_root=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
echo "installing: ${missing[*]}"
"${as_root[@]}" apt-get update -qq

if [[ " ${missing[*]} " != *" $test_nginx "* ]]; then
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
  exit 0
fi

# Debian's nginx package starts and enables a system nginx on port 80; the
# tests want only its binary. While it is installed a policy-rc.d answering
# 101 keeps the package from starting it (invoke-rc.d and deb-systemd-invoke
# both ask it), and the service it enabled is disabled afterwards. A
# policy-rc.d already in place is left as it is.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  trap '"${as_root[@]}" rm -f "$policy"' EXIT
  printf '#!/bin/sh\n# syncsrv scripts/install-deps.sh: no service starts while it installs nginx.\nexit 101\n' |
    "${as_root[@]}" tee "$policy" > /dev/null
  "${as_root[@]}" chmod 755 "$policy"
fi
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
if command -v deb-systemd-helper > /dev/null 2>&1; then
  "${as_root[@]}" deb-systemd-helper disable nginx.service > /dev/null 2>&1 || true
fi
"${as_root[@]}" update-rc.d nginx disable > /dev/null 2>&1 || true
echo "$test_nginx installed for the tests; its system service is neither started nor enabled"
