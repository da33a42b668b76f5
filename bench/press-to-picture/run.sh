#!/usr/bin/env bash
# Press to picture in headless Chromium against the real server on loopback.
# Builds nothing: expects build/ (or KX_BUILD_DIR) to hold kestrix-server.
# Arguments: [--full] (4 drivers + 4 watchers instead of one driver) [--presses N (default 40)]
set -euo pipefail
cd "$(dirname "$0")"
exec node bench.mjs "$@"
