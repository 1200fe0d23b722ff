#!/usr/bin/env bash
# korvan in one command: installs what the build needs (as root; otherwise
# prints the apt-get line), builds the library and the slitalk client in
# build/demo, and runs one whole SLI session against dravik's standard host,
# printing each verb's outcome and the SNA exchange RU by RU.
# Usage: scripts/demo.sh [slitalk options...]   (e.g. --entry korvan)
set -u
cd "$(dirname "$0")/.."
root=$(pwd)
build="$root/build/demo"
jobs=$(nproc 2>/dev/null || echo 2)

need=(cmake ninja-build g++)
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]}" >&2
    echo "Install them as root with:" >&2
    echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  echo "== installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq || { echo "apt-get update failed" >&2; exit 1; }
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/tmp/korvan-demo-apt.log 2>&1 \
    || { tail -30 /tmp/korvan-demo-apt.log >&2; echo "apt-get install failed" >&2; exit 1; }
fi

echo "== building korvan and slitalk in build/demo"
mkdir -p "$build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVAN_TESTS=OFF \
  >"$build/configure.log" 2>&1 || { cat "$build/configure.log" >&2; exit 1; }
cmake --build "$build" -j "$jobs" --target slitalk >"$build/build.log" 2>&1 \
  || { tail -60 "$build/build.log" >&2; exit 1; }

echo "== one session on LU1 against the standard host (tools/demo.script)"
echo
"$build/bin/slitalk" --flow --ladder "$build/session.html" --script "$root/tools/demo.script" "$@"
rc=$?
echo
if [ $rc -eq 0 ]; then
  echo "The same exchange as a ladder diagram: $build/session.html"
  echo "Try: $build/bin/slitalk --help"
fi
exit $rc
