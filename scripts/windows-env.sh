# Sourced by the Windows scripts: installs the cross toolchain and wine when
# missing, cross-builds yaml-cpp and GoogleTest from Debian's sources into a
# cache folder (once), and configures build-windows/.
#
#   SYNCSRV_WIN_CACHE  the cache folder (default ~/.cache/syncsrv/windows-x86_64)
#   WINEPREFIX         wine's prefix (default <cache>/wine)

win_packages=(
  mingw-w64 g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine
  cmake ninja-build dpkg-dev
  libboost1.81-dev libboost-json1.81-dev  # headers only: Boost.JSON is compiled from its source
  googletest                              # the sources that are cross-built
  zip
)

win_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
win_cache=${SYNCSRV_WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/syncsrv/windows-x86_64}
win_sysroot=$win_cache/sysroot
export SYNCSRV_WIN_SYSROOT=$win_sysroot
export WINEPREFIX=${WINEPREFIX:-$win_cache/wine}
export WINEDEBUG=${WINEDEBUG:--all}
toolchain=$win_root/cmake/mingw-w64-x86_64.cmake

win_installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

win_install_packages() {
  local missing=() p
  for p in "${win_packages[@]}"; do win_installed "$p" || missing+=("$p"); done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" = 0 ] || sudo=(sudo)
  echo "installing: ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}"
}

# apt-get source needs deb-src entries; Debian 12's sources file gets them.
win_enable_sources() {
  if grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then return 0; fi
  local sudo=()
  [ "$(id -u)" = 0 ] || sudo=(sudo)
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    "${sudo[@]}" sed -i -E 's/^Types: deb$/Types: deb deb-src/' /etc/apt/sources.list.d/debian.sources
  else
    grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' | "${sudo[@]}" tee -a /etc/apt/sources.list > /dev/null
  fi
  "${sudo[@]}" apt-get update -qq
}

win_cross_cmake() {  # source-dir build-dir [cmake args...]
  local src=$1 build=$2
  shift 2
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$win_sysroot" "$@" > "$build.log" 2>&1 &&
    cmake --build "$build" >> "$build.log" 2>&1 &&
    cmake --install "$build" >> "$build.log" 2>&1 ||
    { tail -30 "$build.log" >&2; return 1; }
}

win_build_deps() {
  mkdir -p "$win_sysroot/include"
  # Only a boost folder on the include path: Debian's /usr/include also holds
  # glibc's headers, which must not reach a mingw build.
  [ -e "$win_sysroot/include/boost" ] || ln -s /usr/include/boost "$win_sysroot/include/boost"
  local work=$win_cache/src
  if [ ! -f "$win_sysroot/lib/libyaml-cpp.a" ]; then
    echo "cross-building yaml-cpp from Debian's source package"
    win_enable_sources
    rm -rf "$work/yaml-cpp" && mkdir -p "$work/yaml-cpp"
    (cd "$work/yaml-cpp" && apt-get source -qq yaml-cpp > /dev/null 2>&1) ||
      { echo "apt-get source yaml-cpp failed" >&2; return 1; }
    local src
    src=$(find "$work/yaml-cpp" -maxdepth 1 -mindepth 1 -type d -name 'yaml-cpp-*' | head -1)
    win_cross_cmake "$src" "$work/yaml-cpp/build" -DYAML_BUILD_SHARED_LIBS=OFF -DYAML_CPP_BUILD_TESTS=OFF \
      -DYAML_CPP_BUILD_TOOLS=OFF -DYAML_CPP_BUILD_CONTRIB=OFF
  fi
  if [ ! -f "$win_sysroot/lib/libgtest.a" ]; then
    echo "cross-building GoogleTest from /usr/src/googletest"
    rm -rf "$work/googletest" && mkdir -p "$work"
    win_cross_cmake /usr/src/googletest "$work/googletest" -DBUILD_SHARED_LIBS=OFF -Dgtest_disable_pthreads=OFF
  fi
}

# Configures build-windows/ (Release). With tests, GoogleTest must be there.
win_configure() {  # tests:ON|OFF
  local dir=$win_root/build-windows
  local launcher=()
  command -v ccache > /dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S "$win_root" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DSYNCSRV_WIN_SYSROOT="$win_sysroot" -DSYNCSRV_TESTS="$1" -DSYNCSRV_BENCH=OFF "${launcher[@]}" > /dev/null
}

win_prepare() {
  win_install_packages
  win_build_deps
}
