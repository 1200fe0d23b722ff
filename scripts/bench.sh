#!/usr/bin/env bash
# Builds the benchmarks (native, RelWithDebInfo, in build/bench) and runs
# them, then prints the summary table of ratios.
# Usage: scripts/bench.sh [--quick] [--runs N] [extra Google Benchmark flags...]
#   --quick   shorter runs (noisier), for a first look
#   --runs N  run every case N times (default 5); the summary shows the
#             median with its spread, and a verdict holds at the median
# The raw results stay in build/bench/results/*.json.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
build=$root/build/bench
quick=0
runs=5
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=1; shift ;;
    --runs) runs=$2; shift 2 ;;
    *) break ;;
  esac
done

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
