#!/usr/bin/env bash
# What an operator gets from a build directory: the layout of `cmake --install`
# (a runnable binary, an example configuration that starts a server, the unit,
# the documentation), the unit as systemd reads it, and the Debian package
# (file locations, conffiles, control scripts, Depends on runtime libraries only).
#
# Usage: package_test.sh <build-dir> <version>
# Exit 77 (skipped) when the tools for the Debian package are missing; every
# check that can run has run and passed by then. A system without systemd (a
# container, a minimal install) only leaves out the unit's verification, and
# says so: the rest still counts as run.
set -euo pipefail

build=$(cd "$1" && pwd)
version=$2
tmp=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill -KILL "$server_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
skipped=()
not_checked=()

# The version line: "syncsrv <version>", then " (git <revision>)" in a checkout.
version_pattern="^syncsrv ${version//./\\.}( \(git [0-9a-f]{4,}(-dirty)?\))?$"

# --- cmake --install into a prefix ---
prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" > "$tmp/install.log" || { cat "$tmp/install.log"; fail "cmake --install"; }
for f in bin/syncsrv bin/syncsrv-client share/syncsrv/config.yml lib/systemd/system/syncsrv.service \
  share/doc/syncsrv/README.md share/doc/syncsrv/architecture.md share/doc/syncsrv/client.md; do
  [ -f "$prefix/$f" ] || fail "cmake --install left out $f"
done
# The package's own locations (/etc, /lib) are never written by a prefix install.
while IFS= read -r installed; do
  case "$installed" in
    "$prefix"/*) ;;
    *) fail "cmake --install wrote outside the prefix: $installed" ;;
  esac
done < "$build/install_manifest.txt"

out=$("$prefix/bin/syncsrv" -version) || fail "installed binary: -version failed"
[[ $out =~ $version_pattern ]] || fail "installed binary: -version printed '$out'"

# The example configuration starts a server as it stands, once its data
# directory is moved out of /var/lib.
conf=$tmp/conf
data=$tmp/data
mkdir -p "$conf"
sed "s#/var/lib/syncsrv#$data#g" "$prefix/share/syncsrv/config.yml" > "$conf/config.yml"
SERVER_PORT=0 "$prefix/bin/syncsrv" -config "$conf" -no-watcher > "$tmp/server.out" 2> "$tmp/server.err" &
server_pid=$!
for _ in $(seq 1 500); do
  [ -d "$data/localhost/sync_root" ] && [ -d "$data/localhost/sync_json" ] && [ -d "$data/localhost/logs" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.02
done
# A stop signal that arrives during start-up is taken once the server serves.
kill -TERM "$server_pid" 2>/dev/null || true
rc=0
wait "$server_pid" || rc=$?
server_pid=
[ "$rc" -eq 0 ] || fail "example configuration: exit $rc: $(cat "$tmp/server.out" "$tmp/server.err")"
[ ! -s "$tmp/server.err" ] || fail "example configuration: $(cat "$tmp/server.err")"
for d in sync_root sync_json logs; do
  [ -d "$data/localhost/$d" ] || fail "example configuration: $data/localhost/$d not created"
done

# --- the unit, as systemd reads it ---
unit=$prefix/lib/systemd/system/syncsrv.service
exec_start=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
[ "$exec_start" = /usr/bin/syncsrv ] || fail "unit starts '$exec_start', the package installs /usr/bin/syncsrv"
if command -v systemd-analyze > /dev/null; then
  # verify wants the program to exist: a copy that starts the installed one.
  mkdir -p "$tmp/unit"
  sed "s#^ExecStart=/usr/bin/syncsrv#ExecStart=$prefix/bin/syncsrv#" "$unit" > "$tmp/unit/syncsrv.service"
  rc=0
  (cd "$tmp" && SYSTEMD_LOG_COLOR=0 systemd-analyze verify "$tmp/unit/syncsrv.service") > "$tmp/verify.log" 2>&1 || rc=$?
  # Only lines about this unit count; a container without a running systemd
  # may add complaints about its own setup.
  if grep -F "syncsrv.service" "$tmp/verify.log" > "$tmp/problems.log"; then
    cat "$tmp/problems.log" >&2
    fail "systemd-analyze verify reports problems with the unit"
  fi
  [ "$rc" -eq 0 ] || echo "note: systemd-analyze verify exited $rc without naming the unit: $(cat "$tmp/verify.log")"
else
  not_checked+=("systemd-analyze verify (no systemd-analyze; systemd is not installed)")
fi

# --- the Debian package ---
if [ ! -f "$build/CPackConfig.cmake" ]; then
  skipped+=("Debian package (this build configures no package)")
elif ! command -v cpack > /dev/null || ! command -v dpkg-deb > /dev/null || ! command -v dpkg-shlibdeps > /dev/null ||
  ! command -v file > /dev/null; then
  # CPack's Debian generator runs file on everything it packs.
  skipped+=("Debian package (cpack, dpkg-deb, dpkg-shlibdeps or file missing; scripts/install-deps.sh installs them)")
else
  (cd "$tmp" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/deb") > "$tmp/cpack.log" 2>&1 ||
    { cat "$tmp/cpack.log"; fail "cpack -G DEB"; }
  debs=("$tmp"/deb/syncsrv_"$version"_*.deb)
  [ -f "${debs[0]}" ] || { cat "$tmp/cpack.log"; fail "no syncsrv_${version}_*.deb in $(ls "$tmp/deb")"; }
  deb=${debs[0]}

  [ "$(dpkg-deb -f "$deb" Package)" = syncsrv ] || fail "package name: $(dpkg-deb -f "$deb" Package)"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version: $(dpkg-deb -f "$deb" Version)"
  [ "$(dpkg-deb -f "$deb" Section)" = net ] || fail "package section: $(dpkg-deb -f "$deb" Section)"
  depends=$(dpkg-deb -f "$deb" Depends)
  [[ $depends == *libc6* ]] || fail "Depends lacks the C library: '$depends'"
  if grep -Eq -- '-dev([ (,]|$)' <<< "$depends"; then fail "Depends names a development package: '$depends'"; fi

  dpkg-deb -c "$deb" | awk '{print $NF}' > "$tmp/contents"
  for f in ./usr/bin/syncsrv ./usr/bin/syncsrv-client ./etc/syncsrv/config.yml ./lib/systemd/system/syncsrv.service \
    ./usr/share/doc/syncsrv/README.md ./usr/share/doc/syncsrv/architecture.md; do
    grep -qxF "$f" "$tmp/contents" || fail "package lacks $f"
  done
  # The prefix copies stay out of the package.
  for f in ./usr/share/syncsrv/config.yml ./usr/lib/systemd/system/syncsrv.service; do
    if grep -qxF "$f" "$tmp/contents"; then fail "package holds $f"; fi
  done

  dpkg-deb -e "$deb" "$tmp/control"
  [ "$(cat "$tmp/control/conffiles")" = /etc/syncsrv/config.yml ] || fail "conffiles: $(cat "$tmp/control/conffiles")"
  for s in postinst prerm postrm; do
    [ -x "$tmp/control/$s" ] || fail "control script $s missing or not executable"
    sh -n "$tmp/control/$s" || fail "control script $s does not parse"
  done

  dpkg-deb -x "$deb" "$tmp/root"
  out=$("$tmp/root/usr/bin/syncsrv" -version) || fail "packaged binary: -version failed"
  [[ $out =~ $version_pattern ]] || fail "packaged binary: -version printed '$out'"
fi

if [ ${#not_checked[@]} -gt 0 ]; then
  printf 'not checked: %s\n' "${not_checked[@]}"
fi
if [ ${#skipped[@]} -gt 0 ]; then
  printf 'skipped: %s\n' "${skipped[@]}"
  exit 77
fi
echo "package layout, unit and Debian package checked"
