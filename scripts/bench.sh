#!/usr/bin/env bash
# Builds the benchmarks (native, RelWithDebInfo, in build/bench) and runs
# them, then prints the summary table of ratios.
# Usage: scripts/bench.sh [--quick] [--runs N] [extra Google Benchmark flags...]
#        scripts/bench.sh --win32 [--runs N] [--echoes N]
#   --quick   shorter runs (noisier), for a first look
#   --runs N  run every case N times (default 5); the summary shows the
#             median with its spread, and a verdict holds at the median
#   --win32   instead: the Windows echo under Wine (build/bench-win32), the
#             Wine server requests per echo of korvan and of baseline (b)
#   --echoes N  echoes per traced run of --win32 (default 500; each client
#             runs N and 2N, and the difference over N is per echo)
# The raw results stay in build/bench/results/ (build/bench-win32/results/).
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
build=$root/build/bench
quick=0
runs=5
win32=0
echoes=500
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=1; shift ;;
    --runs) runs=$2; shift 2 ;;
    --win32) win32=1; shift ;;
    --echoes) echoes=$2; shift 2 ;;
    *) break ;;
  esac
done

if [ $win32 -eq 1 ]; then
  # The win32 benchmark program, cross-built without the tests, run in a
  # Wine prefix of its own: the request trace comes from the Wine server
  # (WINEDEBUG=+server), which writes it to the standard error of the
  # process that started it, so each traced run must start a server of its
  # own (wineserver -w waits for the last one to end).
  wbuild=$root/build/bench-win32
  cmake -S "$root" -B "$wbuild" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVAN_TESTS=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" >/dev/null
  cmake --build "$wbuild" --target korvan_win32_bench
  export WINEPREFIX=$wbuild/wineprefix WINEDLLOVERRIDES="mscoree,mshtml="
  [ -f "$WINEPREFIX/system.reg" ] || WINEDEBUG=-all wineboot -i >/dev/null 2>&1
  out=$wbuild/results
  rm -rf "$out"
  mkdir -p "$out"
  exe=$wbuild/bin/korvan_win32_bench.exe
  echo "== machine: $(nproc) CPUs, $(wine --version)"
  load_before=$(cut -d' ' -f1-3 /proc/loadavg)
  for r in $(seq 1 "$runs"); do
    # Wall time, untraced, one echo of each client in turn.
    WINEDEBUG=-all wine "$exe" kb $((4 * echoes)) >"$out/wall-$r.txt"
    grep -v '^process' "$out/wall-$r.txt" | sed "s/^/run $r: /"
    for c in k b; do
      for n in "$echoes" $((2 * echoes)); do
        wineserver -w
        WINEDEBUG=+server wine "$exe" "$c" "$n" 2>&1 >"$out/$c-$n-$r.txt" |
          python3 "$root/bench/wine_requests.py" count "$out/$c-$n-$r.txt" >"$out/$c-$n-$r.json"
        # The program's own report of its echoes (a failed run prints none),
        # and a trace that names its process.
        grep -q ' echoes, ' "$out/$c-$n-$r.txt" ||
          { echo "the $c run of $n echoes failed (run $r)" >&2; cat "$out/$c-$n-$r.txt" >&2; exit 1; }
        grep -q '"total": [1-9]' "$out/$c-$n-$r.json" ||
          { echo "no request trace for $c $n (run $r)" >&2; cat "$out/$c-$n-$r.txt" >&2; exit 1; }
      done
    done
  done
  echo
  echo "== summary (load average before the run $load_before, after $(cut -d' ' -f1-3 /proc/loadavg))"
  python3 "$root/bench/wine_requests.py" summary "$out" "$echoes"
  exit
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target korvan_bench korvan_bench_validate korvan_notrace

out=$build/results
mkdir -p "$out"
flags=(--benchmark_repetitions="$runs")
[ $quick -eq 1 ] && flags+=(--benchmark_min_time=0.2)
export KORVAN_BENCH_DIR=$build/bin

echo "== machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
# The load the figures were taken under: before and after the run.
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
"$build/bin/korvan_bench_validate" --benchmark_out="$out/validate.json" --benchmark_out_format=json \
  "${flags[@]}" "$@"
"$build/bin/korvan_bench" --benchmark_out="$out/korvan.json" --benchmark_out_format=json \
  "${flags[@]}" "$@"
echo
echo "== summary (load average before the run $load_before, after $(cut -d' ' -f1-3 /proc/loadavg))"
python3 "$root/bench/summary.py" "$out/korvan.json" "$out/validate.json"
