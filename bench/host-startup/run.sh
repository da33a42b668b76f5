#!/usr/bin/env bash
# Prints the host's start-up time and memory next to a bare Qt WebEngine window.
# Builds nothing: expects build/ (or KX_BUILD_DIR) to hold kestrix-station and kx-bare-webengine.
set -euo pipefail
cd "$(dirname "$0")"
if [ -z "${DISPLAY:-}" ]; then
    exec xvfb-run -a -s "-screen 0 1920x1200x24" node bench.mjs "$@"
fi
exec node bench.mjs "$@"
