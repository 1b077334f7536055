#!/usr/bin/env bash
# Builds the fuzz targets in build-fuzz/ and runs them one after the other,
# each for a bounded time on a scratch copy of its seed corpus.
#
# Usage: fuzz/run.sh [seconds per target, default 60] [target...]
#
# A target is a file fuzz/<name>_fuzz.cpp (registered in fuzz/CMakeLists.txt);
# name it as "<name>" or "<name>_fuzz". Without names every such file is run.
# Its seeds are fuzz/corpus/<name>/ plus fuzz/regressions/<name>/, its
# dictionary fuzz/dict/<name>.dict when present. Per target, the grown corpus
# stays in build-fuzz/fuzz-work/<name>/corpus, the log in
# build-fuzz/fuzz-work/<name>/log, and crash inputs in
# build-fuzz/fuzz-artifacts/<name>/. Run by hand only; the test suite replays
# the seeds without fuzzing (tests/fuzz_seeds_test.cpp).
set -euo pipefail

secs=${1:-60}
shift $(( $# > 0 ? 1 : 0 ))
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz

targets=()
if [[ $# -eq 0 ]]; then
  for f in "$root"/fuzz/*_fuzz.cpp; do
    n=$(basename "$f" .cpp)
    targets+=("${n%_fuzz}")
  done
else
  for n in "$@"; do
    n=${n%_fuzz}
    [[ -f $root/fuzz/${n}_fuzz.cpp ]] || { echo "fuzz/run.sh: no target fuzz/${n}_fuzz.cpp" >&2; exit 2; }
    targets+=("$n")
  done
fi

# Inputs longer than this are cut; nesting depth limits need longer texts.
max_len() {
  case $1 in
    index|json_body) echo 16384 ;;
    *) echo 4096 ;;
  esac
}

# libFuzzer needs clang, but clang 14 cannot compile libstdc++ 12's <expected>
# (it is hidden below C++20 concepts, then needs conditionally trivial
# destructors). Where clang can, these are libFuzzer targets; else g++ builds
# them with the driver in fuzz/driver.cpp.
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf '#include <expected>\n#include <string>\nint main() { std::expected<std::string, int> e{"x"}; return static_cast<int>(e->size()) - 1; }\n' >"$probe/p.cpp"
if command -v clang++ >/dev/null && clang++ -std=c++2b -fsanitize=fuzzer "$probe/p.cpp" -o "$probe/p" 2>/dev/null; then
  cxx=clang++
else
  cxx=g++
  echo "fuzz/run.sh: clang++ cannot compile std::expected here; building with g++ and fuzz/driver.cpp"
fi

if [[ -f $build/CMakeCache.txt ]] && ! grep -q "^CMAKE_CXX_COMPILER:[^=]*=.*/$cxx\$" "$build/CMakeCache.txt"; then
  rm -rf "$build"  # configured with the other compiler
fi
# The libraries the targets link are sanitized too; only the code under test
# is instrumented for coverage.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$(command -v $cxx)" \
  -DSYNCSRV_FUZZ=ON -DSYNCSRV_SANITIZE=ON -DSYNCSRV_TESTS=OFF -DSYNCSRV_BENCH=OFF >/dev/null
cmake --build "$build" --target "${targets[@]/%/_fuzz}" -- -j2

# One value from the driver's final "stat::" lines (libFuzzer prints some of them too).
# Empty when the run ended before printing them (a crash).
figure() { { grep -E "^stat::$1:" "$2" || true; } | tail -n 1 | awk '{print $2}'; }

overall=0
summary=""
for t in "${targets[@]}"; do
  work=$build/fuzz-work/$t
  artifacts=$build/fuzz-artifacts/$t
  rm -rf "$work"
  mkdir -p "$work/corpus" "$artifacts"
  [[ -d $root/fuzz/corpus/$t ]] && cp -r "$root/fuzz/corpus/$t/." "$work/corpus/"
  dirs=("$work/corpus")
  [[ -d $root/fuzz/regressions/$t ]] && dirs+=("$root/fuzz/regressions/$t")
  opts=(-max_total_time="$secs" -max_len="$(max_len "$t")" -timeout=10 -rss_limit_mb=2048
        -artifact_prefix="$artifacts/" -print_final_stats=1)
  [[ -f $root/fuzz/dict/$t.dict ]] && opts+=(-dict="$root/fuzz/dict/$t.dict")
  seeds=$(find "${dirs[@]}" -type f | wc -l)
  touch "$work/started"

  echo "fuzz/run.sh: ${t}_fuzz for ${secs}s"
  status=0
  # stdout is the code under test's (the configuration loader warns there).
  "$build/fuzz/${t}_fuzz" "${opts[@]}" "${dirs[@]}" >/dev/null 2>"$work/log" || status=$?
  [[ $status -eq 0 ]] || overall=1

  execs=$(figure number_of_executed_units "$work/log")
  rate=$(figure average_exec_per_sec "$work/log")
  edges=$(figure edges "$work/log")
  if [[ -z $edges ]]; then  # libFuzzer: the last status line
    edges=$({ grep -oE 'cov: [0-9]+' "$work/log" || true; } | tail -n 1 | awk '{print $2}')
  fi
  findings=$(find "$artifacts" -type f -newer "$work/started" | sort)
  block="==== ${t}_fuzz ($cxx build, ${secs}s asked, exit status $status)
executions: ${execs:-?}   exec/s: ${rate:-?}
coverage:   ${edges:-?} edges, $(figure blocks "$work/log") blocks, $(figure features "$work/log") features
corpus:     $seeds seeds, $(find "$work/corpus" -type f | wc -l) inputs at the end ($work/corpus)"
  if [[ -n $findings ]]; then
    block+=$'\n'"findings:"$'\n'"$({ grep -hE 'invariant broken|ERROR: |SUMMARY|ran for more than|over the limit' "$work/log" || true; } | head -n 5)"
    block+=$'\n'"$(echo "$findings" | sed 's/^/  /')"
  elif [[ $status -ne 0 ]]; then
    block+=$'\n'"findings:   none saved, but the run failed; last lines of $work/log:"$'\n'"$(tail -n 20 "$work/log")"
  else
    block+=$'\n'"findings:   none"
  fi
  summary+="$block"$'\n'
  echo "$block"
done

if [[ ${#targets[@]} -gt 1 ]]; then
  echo
  echo "==== summary"
  printf '%s' "$summary"
fi
exit "$overall"
