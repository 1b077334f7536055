#!/usr/bin/env bash
# Installs the Debian 12 packages syncsrv needs to build and test. Safe to run again:
# it only calls apt-get when something is missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev
  libyaml-cpp-dev zlib1g-dev libssl-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsystemd-dev  # readiness and watchdog reports to systemd
  dpkg-dev        # dpkg-shlibdeps: the Debian package's Depends
  curl
  nginx-light openssl  # tests/proxy: syncsrv behind nginx over TLS
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
