#!/usr/bin/env bash
# Runs the whole test suite several times in a row as CI meets it: before each
# run the build tree's Wine prefix and CTest's cost data are removed, so every
# run starts from a fresh prefix with the tests in first-run order. Prints one
# line per run (result, seconds, load average, failed tests) and a summary;
# each run's CTest output stays in <build>/suite-runs/run-<n>.log, and a red
# run's test logs in <build>/suite-runs/run-<n>-test-logs/.
#
#   scripts/suite-runs.sh [--runs N] [--busy [N]]
#
# --busy keeps N busy loops (default: one per core) running beside every run,
# as on a loaded machine. The suite is built once, through scripts/build.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=10
busy=0
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift ;;
    --busy)
      busy=$(nproc)
      if [[ "${2:-}" =~ ^[0-9]+$ ]]; then busy=$2; shift; fi
      ;;
    *) echo "suite-runs.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

scripts/build.sh >/dev/null
scripts/test-ca.sh
build=build
logs=$build/suite-runs
mkdir -p "$logs"

source scripts/busy-loops.sh
start_busy_loops "$busy"
echo "machine: $(nproc) cores, $busy busy loops beside the suite, $runs runs"

green=0
for ((run = 1; run <= runs; run++)); do
  prefix=$(sed -n 's/^export WINEPREFIX="\(.*\)"$/\1/p' "$build/wine-run.sh")
  WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
  rm -rf "$prefix" "$prefix.lock" "$prefix.setup.log" "$build/Testing/Temporary/CTestCostData.txt"
  log=$logs/run-$run.log
  start=$(date +%s)
  status=0
  if [ -z "${DISPLAY:-}" ]; then
    xvfb-run -a -s "-screen 0 1280x1024x24" ctest --preset mingw-release </dev/null >"$log" 2>&1 || status=$?
  else
    ctest --preset mingw-release </dev/null >"$log" 2>&1 || status=$?
  fi
  seconds=$(($(date +%s) - start))
  load=$(cut -d' ' -f1 /proc/loadavg)
  if [ "$status" -eq 0 ]; then
    green=$((green + 1))
    echo "run $run: green, ${seconds} s, load $load"
  else
    failed=$(sed -n 's/^ *[0-9]* - \(.*\) (.*)$/\1/p' "$log" | tr '\n' ' ')
    rm -rf "$logs/run-$run-test-logs"
    cp -r "$build/test-logs" "$logs/run-$run-test-logs"
    cases=$(cat "$log" "$logs/run-$run-test-logs"/*.log | grep -aoE '\[  FAILED  \] [A-Za-z0-9_/]+\.[A-Za-z0-9_./]+' | cut -c14- | sort -u | tr '\n' ' ' || true)
    echo "run $run: RED, ${seconds} s, load $load, failed: ${failed:-see $log} ${cases:+(cases: $cases)}"
  fi
done
echo "$green of $runs runs green"
[ "$green" -eq "$runs" ]
