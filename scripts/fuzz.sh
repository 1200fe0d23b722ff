#!/usr/bin/env bash
# The fuzz leg: builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) in build/fuzz and runs each for a bounded time
# from its seed corpus. Fails on any finding (crash, sanitizer report,
# broken invariant, leak, time-out).
# Usage: scripts/fuzz.sh [seconds per target, default 20] [target...]
# Needs the packages clang and libclang-rt-14-dev.
set -u
cd "$(dirname "$0")/.."
root=$(pwd)
secs=${1:-20}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(fuzz_records fuzz_host fuzz_parsers)
dir="$root/build/fuzz"
jobs=$(nproc 2>/dev/null || echo 2)

for p in clang libclang-rt-14-dev; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    if [ "$(id -u)" -ne 0 ]; then echo "Missing package $p (apt-get install $p)" >&2; exit 1; fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$p" >/tmp/korvan-fuzz-apt.log 2>&1 \
      || { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$p" \
           >/tmp/korvan-fuzz-apt.log 2>&1; } || { tail -20 /tmp/korvan-fuzz-apt.log >&2; exit 1; }
  fi
done

echo "== [fuzz] configure and build"
mkdir -p "$dir"
cmake -S "$root/fuzz" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >"$dir.configure.log" 2>&1 \
  || { cat "$dir.configure.log"; exit 1; }
cmake --build "$dir" -j "$jobs" --target "${targets[@]}" >"$dir.build.log" 2>&1 \
  || { tail -60 "$dir.build.log"; exit 1; }

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=0 passed=0
for t in "${targets[@]}"; do
  # A scratch corpus: the run's own additions stay out of the tree.
  work="$dir/corpus-$t"
  art="$dir/findings-$t"
  mkdir -p "$work" "$art"
  log="$dir/$t.log"
  echo "== [fuzz] $t for ${secs}s"
  (cd "$dir" && "./$t" -max_total_time="$secs" -timeout=30 -rss_limit_mb=4096 -max_len=1024 \
      -artifact_prefix="$art/" -print_final_stats=1 "$work" "$root/fuzz/corpus/$t") >"$log" 2>&1
  rc=$?
  runs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+).*/\1/p' "$log" | tail -1)
  if [ $rc -ne 0 ]; then
    failed=$((failed + 1))
    grep -E "korvan fuzz|ERROR|SUMMARY|runtime error|Test unit written" "$log" | head -20
    echo "[fuzz] $t FAILED after ${runs:-?} executions (log: $log)"
  else
    passed=$((passed + 1))
    echo "[fuzz] $t: ${runs:-?} executions, no finding"
  fi
done
# The same closing line as ctest, so scripts/test.sh can count the leg.
echo "$(( passed * 100 / ${#targets[@]} ))% tests passed, $failed tests failed out of ${#targets[@]}"
[ $failed -eq 0 ]
