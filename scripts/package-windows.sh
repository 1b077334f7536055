#!/usr/bin/env bash
# Makes syncsrv-<version>-windows-x86_64.zip in build-windows/: both programs,
# an example configuration with Windows paths, the documentation and
# README-windows.txt. Builds first when needed (scripts/build-windows.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/build-windows.sh" > /dev/null
version=$(sed -n 's/^project(syncsrv VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
name=syncsrv-$version-windows-x86_64
stage=$root/build-windows/package/$name
rm -rf "$root/build-windows/package" && mkdir -p "$stage/docs"
cp "$root/build-windows/syncsrv.exe" "$root/build-windows/syncsrv-client.exe" "$stage/"
x86_64-w64-mingw32-strip "$stage/syncsrv.exe" "$stage/syncsrv-client.exe"
# Windows tools expect CR LF line ends in text files.
for f in "$root/examples/windows/config.yml" "$root/examples/windows/README-windows.txt"; do
  sed 's/$/\r/' "$f" > "$stage/$(basename "$f")"
done
for f in "$root"/docs/*.md "$root/README.md"; do
  sed 's/$/\r/' "$f" > "$stage/docs/$(basename "$f")"
done
out=$root/build-windows/$name.zip
rm -f "$out"
(cd "$root/build-windows/package" && zip -qr -X "$out" "$name")
echo "$out"
