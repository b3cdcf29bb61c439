#!/usr/bin/env bash
# Configures and builds the updater and its tests into build/ (executables: build/bin).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset mingw-release >/dev/null
cmake --build --preset mingw-release
