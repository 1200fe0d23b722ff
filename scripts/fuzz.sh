#!/usr/bin/env bash
# The fuzz leg: builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) in build/fuzz, replays every seed corpus, then
# fuzzes each target for a number of executions from its corpus. Fails on
# any finding (crash, sanitizer report, broken invariant, time-out, and
# leaks, which LeakSanitizer reports when each fuzzing process ends).
#
# Usage: scripts/fuzz.sh [--runs N] [--jobs J] [target...]
#          N executions per target (default 50000), shared by J fuzzing
#          processes (default 4); an input runs on one thread at a
#          time, so processes side by side add up.
#        scripts/fuzz.sh --coverage [target...]
#          builds build/fuzz-cov with source-based coverage, replays the
#          corpora and prints the line coverage of src/ and dravik/ (the
#          lines no input reaches: build/fuzz-cov/uncovered.txt).
# Needs the packages clang and libclang-rt-14-dev (and llvm-14 for --coverage).
set -u
cd "$(dirname "$0")/.."
root=$(pwd)
runs=50000
jobs_=4
coverage=0
targets=()
while [ $# -gt 0 ]; do
  case $1 in
    --coverage) coverage=1 ;;
    --runs) runs=$2; shift ;;
    --jobs) jobs_=$2; shift ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    *) targets+=("$1") ;;
  esac
  shift
done
[ ${#targets[@]} -eq 0 ] && targets=(fuzz_records fuzz_host fuzz_parsers)
build_jobs=$(nproc 2>/dev/null || echo 2)
[ "$build_jobs" -gt 6 ] && build_jobs=6

need=(clang libclang-rt-14-dev)
[ $coverage -eq 1 ] && need+=(llvm-14)
for p in "${need[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    if [ "$(id -u)" -ne 0 ]; then echo "Missing package $p (apt-get install $p)" >&2; exit 1; fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$p" >/tmp/korvan-fuzz-apt.log 2>&1 \
      || { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$p" \
           >/tmp/korvan-fuzz-apt.log 2>&1; } || { tail -20 /tmp/korvan-fuzz-apt.log >&2; exit 1; }
  fi
done

build() {  # dir, extra cmake arguments...
  local dir=$1
  shift
  mkdir -p "$dir"
  cmake -S "$root/fuzz" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "$@" >"$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log"; exit 1; }
  cmake --build "$dir" -j "$build_jobs" --target "${targets[@]}" >"$dir.build.log" 2>&1 \
    || { tail -60 "$dir.build.log"; exit 1; }
}

if [ $coverage -eq 1 ]; then
  dir="$root/build/fuzz-cov"
  echo "== [fuzz] coverage build"
  build "$dir" -DKORVAN_FUZZ_COVERAGE=ON
  rm -f "$dir"/*.profraw
  objects=()
  for t in "${targets[@]}"; do
    echo "== [fuzz] replaying fuzz/corpus/$t"
    (cd "$dir" && LLVM_PROFILE_FILE="$dir/$t-%p.profraw" "./$t" -runs=0 "$root/fuzz/corpus/$t") \
      >"$dir/$t.replay.log" 2>&1 || { tail -20 "$dir/$t.replay.log"; echo "[fuzz] $t: replay failed"; exit 1; }
    objects+=(-object "$dir/$t")
  done
  llvm-profdata-14 merge -sparse "$dir"/*.profraw -o "$dir/fuzz.profdata" || exit 1
  # The two libraries are shared objects of their own: their lines count too.
  objects+=(-object "$dir/bin/libdravik.so")
  for part in src dravik; do
    echo "== [fuzz] line coverage of $part/"
    llvm-cov-14 report "$dir/${targets[0]}" "${objects[@]}" -instr-profile="$dir/fuzz.profdata" \
      "$root/$part" 2>/dev/null | awk '
        # Filename, regions (3 columns), functions (3), then lines, missed, cover.
        NF >= 10 && $1 != "Filename" && $1 !~ /^-/ { printf "  %-16s %5s lines %5s missed  %s\n", $1, $8, $9, $10 }'
  done
  llvm-cov-14 show "$dir/${targets[0]}" "${objects[@]}" -instr-profile="$dir/fuzz.profdata" \
    -show-line-counts "$root/src" "$root/dravik" 2>/dev/null \
    | awk '/^\/.*:$/ { file = $0; next } /^ *[0-9]+\| *0\|/ { print file " " $0 }' >"$dir/uncovered.txt"
  echo "[fuzz] lines no input reaches: $dir/uncovered.txt ($(wc -l <"$dir/uncovered.txt") lines)"
  exit 0
fi

dir="$root/build/fuzz"
echo "== [fuzz] configure and build"
build "$dir"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# -detect_leaks=0: libFuzzer would run every input that allocates more than
# it frees (most do: the library and dravik stay up) a second time under
# LeakSanitizer; leaks are still found when each process ends.
common=(-timeout=30 -rss_limit_mb=4096 -max_len=1024 -detect_leaks=0)
failed=0 passed=0
for t in "${targets[@]}"; do
  art="$dir/findings-$t"
  # A scratch corpus: the run's own additions stay out of the tree.
  work="$dir/corpus-$t"
  rm -rf "$work"
  mkdir -p "$work" "$art"
  log="$dir/$t.replay.log"
  echo "== [fuzz] $t: replaying fuzz/corpus/$t"
  if ! (cd "$dir" && "./$t" "${common[@]}" -runs=0 -artifact_prefix="$art/" "$root/fuzz/corpus/$t") >"$log" 2>&1; then
    failed=$((failed + 1))
    grep -E "korvan fuzz|ERROR|SUMMARY|runtime error|Test unit written|Running: " "$log" | tail -20
    echo "[fuzz] $t FAILED on a seed (log: $log)"
    continue
  fi
  seeds=$(ls "$root/fuzz/corpus/$t" | wc -l)
  per=$(( (runs + jobs_ - 1) / jobs_ ))
  echo "== [fuzz] $t: $runs executions in $jobs_ processes"
  rm -f "$dir"/fuzz-*.log
  start=$(date +%s.%N)
  (cd "$dir" && "./$t" "${common[@]}" -runs="$per" -jobs="$jobs_" -workers="$jobs_" -print_final_stats=1 \
      -artifact_prefix="$art/" "$work" "$root/fuzz/corpus/$t") >"$dir/$t.log" 2>&1
  rc=$?
  end=$(date +%s.%N)
  cat "$dir"/fuzz-*.log >>"$dir/$t.log" 2>/dev/null
  total=0 rates=""
  for f in "$dir"/fuzz-*.log; do
    [ -f "$f" ] || continue
    n=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+).*/\1/p' "$f" | tail -1)
    r=$(sed -nE 's/^stat::average_exec_per_sec: *([0-9]+).*/\1/p' "$f" | tail -1)
    total=$((total + ${n:-0}))
    rates="$rates ${r:-?}"
  done
  secs=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.0f", b - a }')
  rate=$(awk -v n="$total" -v a="$start" -v b="$end" 'BEGIN { printf "%.0f", n / (b - a) }')
  if [ $rc -ne 0 ] || grep -qE "ERROR: (libFuzzer|AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer)|korvan fuzz:" "$dir/$t.log"; then
    failed=$((failed + 1))
    grep -E "korvan fuzz|ERROR|SUMMARY|runtime error|Test unit written" "$dir/$t.log" | head -20
    echo "[fuzz] $t FAILED after $total executions (log: $dir/$t.log, inputs: $art)"
  elif [ "$total" -lt "$runs" ]; then
    failed=$((failed + 1))
    echo "[fuzz] $t FAILED: only $total of $runs executions (log: $dir/$t.log)"
  else
    passed=$((passed + 1))
    echo "[fuzz] $t: $seeds seeds replayed, $total executions in ${secs}s ($rate/s; per process:$rates), no finding"
  fi
done
# The same closing line as ctest, so scripts/test.sh can count the leg.
echo "$(( passed * 100 / ${#targets[@]} ))% tests passed, $failed tests failed out of ${#targets[@]}"
[ $failed -eq 0 ]
