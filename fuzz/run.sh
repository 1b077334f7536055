#!/usr/bin/env bash
# Builds the multipart fuzz target in build-fuzz/ and runs it for a bounded
# time on a scratch copy of fuzz/corpus; crash inputs stay in
# build-fuzz/fuzz-artifacts/. Usage: fuzz/run.sh [seconds, default 60]
set -euo pipefail

secs=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz
artifacts=$build/fuzz-artifacts

# libFuzzer needs clang, but clang 14 cannot compile libstdc++ 12's <expected>
# (it is hidden below C++20 concepts, then needs conditionally trivial
# destructors). Where clang can, it is a libFuzzer target; else g++ builds the
# target with its own coverage-guided driver.
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf '#include <expected>\n#include <string>\nint main() { std::expected<std::string, int> e{"x"}; return static_cast<int>(e->size()) - 1; }\n' >"$probe/p.cpp"
if command -v clang++ >/dev/null && clang++ -std=c++2b -fsanitize=fuzzer "$probe/p.cpp" -o "$probe/p" 2>/dev/null; then
  cxx=clang++
else
  cxx=g++
  echo "fuzz/run.sh: clang++ cannot compile std::expected here; building with g++ and the built-in driver"
fi

if [[ -f $build/CMakeCache.txt ]] && ! grep -q "^CMAKE_CXX_COMPILER:[^=]*=.*/$cxx\$" "$build/CMakeCache.txt"; then
  rm -rf "$build"  # configured with the other compiler
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$(command -v $cxx)" \
  -DSYNCSRV_FUZZ=ON -DSYNCSRV_TESTS=OFF -DSYNCSRV_BENCH=OFF >/dev/null
cmake --build "$build" --target multipart_fuzz -- -j2

mkdir -p "$artifacts"
cp -r "$root/fuzz/corpus" "$probe/corpus"
seeds=$(ls "$probe/corpus" | wc -l)
status=0
"$build/fuzz/multipart_fuzz" -max_total_time="$secs" -max_len=4096 -timeout=10 \
  -artifact_prefix="$artifacts/" -print_final_stats=1 "$probe/corpus" 2>"$probe/log" || status=$?

echo "---- summary ($cxx build, ${secs}s asked, exit status $status)"
grep -E '^#[0-9]+.*(INITED|pulse)' "$probe/log" | tail -n 3 || true
grep -E '^(Done|stat::)|ERROR|SUMMARY|invariant broken|input saved|Test unit written' "$probe/log" || true
echo "corpus: $seeds seeds, $(ls "$probe/corpus" | wc -l) inputs at the end"
if [[ -n $(ls -A "$artifacts") ]]; then
  echo "artifacts in $artifacts:"
  ls -l "$artifacts"
fi
if [[ $status -ne 0 ]]; then
  echo "---- last lines of the log"
  tail -n 60 "$probe/log"
fi
exit "$status"
