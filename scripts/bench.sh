#!/usr/bin/env bash
# The transfer benchmark: builds transfer-bench and runs it under Wine (the
# verified download against a bare WinHTTP loop over the loopback test
# server, several runs each), then hashes the same verified package with
# sha256sum on the Linux side. Beside the throughput it reports the CPU per
# MiB of each kind: the process's own and the wineserver's of the build
# tree's prefix (read from /proc before and after each run).
#
#   scripts/bench.sh [--sizes 64,256] [--runs 5] [--busy [N]]
#
# --busy runs N busy loops (default: one per core) beside the benchmark, as
# on a loaded machine. BUILD_DIR picks the build tree (default: build/, the
# mingw-release preset).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD_DIR:-$root/build}
scripts/setup.sh
if [ "$build" = "$root/build" ]; then
  cmake --preset mingw-release >/dev/null
else
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target transfer-bench >/dev/null

args=()
busy=0
while [ $# -gt 0 ]; do
  if [ "$1" = --busy ]; then
    busy=$(nproc)
    if [[ "${2:-}" =~ ^[0-9]+$ ]]; then busy=$2; shift; fi
  else
    args+=("$1")
  fi
  shift
done
[[ " ${args[*]} " == *" --runs "* ]] || args+=(--runs 5)
work="$build/bench-work"
rm -rf "$work"
mkdir -p "$work"

# The prefix's wineserver, started ahead (it stays 30 s after its last client)
# so that its CPU time can be read before the first run.
prefix=$(sed -n 's/^export WINEPREFIX="\(.*\)"$/\1/p' "$build/wine-run.sh")
"$build/wine-run.sh" cmd /c exit 0 >/dev/null 2>&1 || true
WINEPREFIX=$prefix wineserver -p30 2>/dev/null || true
serverdir=$(printf 'server-%x-%x' $(stat -c '%d %i' "$prefix"))
server_pid=
for pid in $(pgrep -x 'wineserver(64)?'); do
  case $(readlink "/proc/$pid/cwd" 2>/dev/null) in */"$serverdir") server_pid=$pid ;; esac
done
[ -n "$server_pid" ] || { echo "bench.sh: no wineserver found for $prefix" >&2; exit 1; }

source scripts/busy-loops.sh
start_busy_loops "$busy"
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) before the run, $busy busy loops beside it"
"$build/wine-run.sh" "$build/bin/transfer-bench.exe" --work "Z:${work//\//\\}" \
  --server-stat "Z:\\proc\\$server_pid\\stat" --clock-ticks "$(getconf CLK_TCK)" "${args[@]}" </dev/null \
  | tr -d '\r' | tee "$work/bench.txt"
echo "load average after the run: $(cut -d' ' -f1-3 /proc/loadavg)"
stop_busy_loops

# sha256sum on each verified package, warm in the page cache like the proof.
echo "SHA-256 on the Linux side (sha256sum, best of 3, same file):"
grep '^package ' "$work/bench.txt" | while read -r _ size _ winpath; do
  file=${winpath#Z:}
  file=${file//\\//}
  bytes=$(stat -c %s "$file")
  expected=$(basename "$file" .hupd.part)
  actual=$(sha256sum "$file" | cut -d' ' -f1)
  [ "$actual" = "$expected" ] || { echo "sha256sum disagrees on $file" >&2; exit 1; }
  best=
  for _ in 1 2 3; do
    start=$(date +%s.%N)
    sha256sum "$file" >/dev/null
    end=$(date +%s.%N)
    best=$(awk -v s="$start" -v e="$end" -v b="$best" 'BEGIN { t = e - s; print (b == "" || t < b) ? t : b }')
  done
  sha=$(awk -v n="$bytes" -v t="$best" 'BEGIN { print n / 1048576 / t }')
  proof=$(grep "^SUMMARY size=${size} " "$work/bench.txt" | sed 's/.*proof_mibps=\([0-9.]*\).*/\1/')
  cng=$(grep "^SUMMARY size=${size} " "$work/bench.txt" | sed 's/.*cng_mibps=\([0-9.]*\).*/\1/')
  printf '  %s MiB: sha256sum %.1f MiB/s, the proof %.1f MiB/s (proof / sha256sum %.2f, proof / bare CNG %.2f)\n' \
    "$size" "$sha" "$proof" "$(awk -v p="$proof" -v s="$sha" 'BEGIN { print p / s }')" \
    "$(awk -v p="$proof" -v c="$cng" 'BEGIN { print p / c }')"
done
rm -rf "$work"/runtime-*
