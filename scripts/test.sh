#!/usr/bin/env bash
# Installs what the build needs, then builds and tests five legs:
#   native (its session scenarios, ctest label "scenario", run again with
#   the idle path off and with four state machines), native with
#   AddressSanitizer+UBSan, native with ThreadSanitizer,
#   win32 (cross-compiled, run under Wine), and fuzz (the libFuzzer targets
#   built with clang: every seed corpus replayed, then each target fuzzed for
#   KORVAN_FUZZ_RUNS executions, default 50000; scripts/fuzz.sh).
# Usage: scripts/test.sh [leg...]     (default: all five)
# Exits non-zero when any leg fails.
set -u
cd "$(dirname "$0")/.."
root=$(pwd)
legs=("$@")
[ ${#legs[@]} -eq 0 ] && legs=(native asan tsan win32 fuzz)
jobs=$(nproc 2>/dev/null || echo 2)

need_native=(cmake ninja-build g++ libgtest-dev googletest libbenchmark-dev pkg-config)
need_win32=(g++-mingw-w64-i686 wine wine32:i386)
need_fuzz=(clang libclang-rt-14-dev)
# The ladder diagram is checked in a headless browser by the native leg.
need_ladder=(chromium)

missing=()
for p in "${need_native[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
for l in "${legs[@]}"; do
  extra=()
  [ "$l" = win32 ] && extra=("${need_win32[@]}")
  [ "$l" = fuzz ] && extra=("${need_fuzz[@]}")
  [ "$l" = native ] && extra=("${need_ladder[@]}")
  for p in "${extra[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
  done
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]}" >&2
    echo "Install them as root with:" >&2
    echo "  dpkg --add-architecture i386 && apt-get update && apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  echo "== installing: ${missing[*]}"
  if printf '%s\n' "${missing[@]}" | grep -q ':i386'; then
    dpkg --add-architecture i386
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq || { echo "apt-get update failed" >&2; exit 1; }
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/tmp/korvan-apt.log 2>&1 \
    || { tail -30 /tmp/korvan-apt.log >&2; echo "apt-get install failed" >&2; exit 1; }
fi

declare -A result
failed=0
summary_file=$(mktemp)

fuzz_runs=${KORVAN_FUZZ_RUNS:-50000}

run_leg() {
  local leg=$1 dir="$root/build/$1" args=()
  if [ "$leg" = fuzz ]; then
    local out="$root/build/fuzz.leg.log"
    bash "$root/scripts/fuzz.sh" --runs "$fuzz_runs" | tee "$out"
    local rc=${PIPESTATUS[0]}
    echo "[fuzz] $(grep -E 'tests passed|tests failed' "$out" | tail -1)" >>"$summary_file"
    return $rc
  fi
  case $leg in
    native) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
    asan)   args=(-DCMAKE_BUILD_TYPE=Debug -DKORVAN_SANITIZE=address) ;;
    tsan)   args=(-DCMAKE_BUILD_TYPE=Debug -DKORVAN_SANITIZE=thread) ;;
    win32)  args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake") ;;
    *) echo "unknown leg $leg" >&2; return 2 ;;
  esac
  echo "== [$leg] configure and build"
  cmake -S "$root" -B "$dir" -G Ninja "${args[@]}" >"$dir.configure.log" 2>&1 \
    || { mkdir -p "$dir"; cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$jobs" >"$dir.build.log" 2>&1 \
    || { tail -60 "$dir.build.log"; return 1; }
  echo "== [$leg] test"
  local env=()
  if [ "$leg" = win32 ]; then
    export WINEPREFIX="$root/build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    [ -f "$WINEPREFIX/system.reg" ] || wineboot -i >/dev/null 2>&1
  fi
  if [ "$leg" = asan ]; then
    env=(ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
  elif [ "$leg" = tsan ]; then
    env=(TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1)
  fi
  local out="$dir.test.log"
  # Under Wine a ctest test is a whole GoogleTest program: each program
  # writes its cases' results, so the summary can count cases.
  local xml="$dir/gtest-results"
  if [ "$leg" = win32 ]; then
    rm -rf "$xml"; mkdir -p "$xml"
    # A Windows path (Wine's Z: is /), or Wine takes it relative to the test's folder.
    env+=(GTEST_OUTPUT="xml:Z:$xml/")
  fi
  # A test that fails is run once more, so that one failure under a loaded
  # machine does not hide the rest of the run; a test that needed it is
  # named in the leg's summary line, and each such case is a fault to find.
  (cd "$dir" && env "${env[@]}" ctest --output-on-failure -j "$jobs" --timeout 300 --repeat until-pass:2) >"$out" 2>&1
  local rc=$?
  # The session scenarios again under each state-machine setting the
  # library reads at load: the idle path off, four state machines (with the
  # idle path on and off). A setting that fails fails the leg.
  local settings_note=""
  if [ "$leg" = native ]; then
    local s sout
    for s in "KORVAN_IDLE_PATH=0" "KORVAN_STATE_MACHINES=4" "KORVAN_STATE_MACHINES=4 KORVAN_IDLE_PATH=0"; do
      sout="$dir.test.$(tr ' =' '_-' <<<"$s").log"
      (cd "$dir" && env $s ctest -L scenario --output-on-failure -j "$jobs" --timeout 300 --repeat until-pass:2) >"$sout" 2>&1
      local src=$?
      settings_note="$settings_note; $s: $(grep -E 'tests passed|tests failed' "$sout" | tail -1 | sed -E 's/^[0-9]+% tests passed, //')"
      if [ $src -ne 0 ]; then
        grep -v '^ *[0-9]*/[0-9]* Test *#.*Passed' "$sout" | tail -100
        rc=1
      fi
    done
  fi
  # Show the failures in full and ctest's closing summary.
  if [ $rc -ne 0 ]; then grep -v '^ *[0-9]*/[0-9]* Test *#.*Passed' "$out" | tail -200; fi
  local line retried
  line=$(grep -E 'tests passed|tests failed' "$out" | tail -1)
  retried=$(grep -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*\*\*\*(Failed|Timeout|Exception)' "$out" |
            sed -E 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+).*/\1/' | sort -u | tr '\n' ' ')
  [ "$leg" = win32 ] && line=$(count_cases "$out" "$xml")
  [ $rc -eq 0 ] && [ -n "$retried" ] && line="$line; passed only when run again: $retried"
  line="$line$settings_note"
  echo "[$leg] ${line:-no ctest summary}" | tee -a "$summary_file"
  return $rc
}

# The summary of a leg whose ctest tests are whole programs, in test
# cases: a program's cases from its results file (its last run), and a
# ctest test without one (a script, or a program that died) as one case.
count_cases() {
  local log=$1 xml=$2 cases=0 bad=0 tests=0 name status n f
  while read -r name status; do
    tests=$((tests + 1))
    if [ -f "$xml/$name.xml" ]; then
      n=$(grep -m1 -o '<testsuites [^>]*' "$xml/$name.xml" | sed -nE 's/.* tests="([0-9]+)".*/\1/p')
      f=$(grep -m1 -o '<testsuites [^>]*' "$xml/$name.xml" | sed -nE 's/.* failures="([0-9]+)".*/\1/p')
      n=${n:-1}; f=${f:-0}
      [ "$status" != Passed ] && [ "$f" -eq 0 ] && f=1
    else
      n=1; f=0; [ "$status" != Passed ] && f=1
    fi
    cases=$((cases + n)); bad=$((bad + f))
  # A test run again after a failure is listed without its "N/M" counter.
  done < <(sed -nE 's/^ *([0-9]+\/[0-9]+ +)?Test +#[0-9]+: ([^ ]+) [. ]*(\*\*\*)?([A-Za-z]+).*/\2 \4/p' "$log" |
           awk '{last[$1] = $2} END {for (t in last) print t, last[t]}')
  local pct=100
  [ $cases -gt 0 ] && pct=$(( (cases - bad) * 100 / cases ))
  echo "$pct% tests passed, $bad tests failed out of $cases (test cases of $tests programs and scripts)"
}

mkdir -p build
for leg in "${legs[@]}"; do
  if run_leg "$leg"; then result[$leg]=ok; else result[$leg]=FAILED; failed=1; fi
done

echo
echo "== summary"
for leg in "${legs[@]}"; do
  printf '%-7s %s   %s\n' "$leg" "${result[$leg]}" "$(grep "^\[$leg\]" "$summary_file" | sed "s/^\[$leg\] //")"
done
# One closing line over all legs: N passed, N failed. A leg's line may hold
# several counts (the native leg's reruns under other settings): each counts.
total=0; bad=0
while read -r f m; do
  bad=$((bad + f)); total=$((total + m))
done < <(grep -oE '[0-9]+ tests failed out of [0-9]+' "$summary_file" | sed -E 's/ tests failed out of / /')
rm -f "$summary_file"
echo "total: $((total - bad)) passed, $bad failed"
exit $failed
