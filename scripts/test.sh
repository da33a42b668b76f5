#!/usr/bin/env bash
# Sets up, builds and runs every test (unit, lint, end-to-end) through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
ctest --preset default -j2 "$@"
