#!/usr/bin/env bash
# The test command: installs what is missing, builds, and runs every test under
# Wine, with a virtual display when none is set. Each test's whole output stays
# in build/test-logs/<test>.log.
set -euo pipefail
cd "$(dirname "$0")/.."
# A script without its run bit would fail with a bare "Permission denied", or
# its step (the https tests' CA and TLS front) would be missed.
for script in scripts/build.sh scripts/test-ca.sh; do
  if [ ! -f "$script" ]; then
    echo "test.sh: $script is missing" >&2
    exit 1
  fi
  if [ ! -x "$script" ]; then
    echo "test.sh: $script is not executable (chmod +x $script)" >&2
    exit 1
  fi
done
scripts/build.sh
scripts/test-ca.sh
run_ctest=(ctest --preset mingw-release "$@")
if [ -z "${DISPLAY:-}" ]; then
  xvfb-run -a -s "-screen 0 1280x1024x24" "${run_ctest[@]}" </dev/null
else
  "${run_ctest[@]}" </dev/null
fi
