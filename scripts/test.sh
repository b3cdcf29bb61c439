#!/usr/bin/env bash
# The test command: installs what is missing, builds, and runs every test under
# Wine, with a virtual display when none is set.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
if [ -x scripts/test-ca.sh ]; then scripts/test-ca.sh; fi
run_ctest=(ctest --preset mingw-release "$@")
if [ -z "${DISPLAY:-}" ]; then
  xvfb-run -a -s "-screen 0 1280x1024x24" "${run_ctest[@]}" </dev/null
else
  "${run_ctest[@]}" </dev/null
fi
