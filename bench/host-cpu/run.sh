#!/usr/bin/env bash
# Prints the host's CPU while it shows the driver view, on its own drawing choice and with
# OpenGL forced. Builds nothing: expects build/ (or KX_BUILD_DIR) to hold kestrix-station and
# kestrix-server. Arguments: [seconds measured per path (default 10)]
set -euo pipefail
cd "$(dirname "$0")"
if [ -z "${DISPLAY:-}" ]; then
    exec xvfb-run -a -s "-screen 0 1920x1200x24" node bench.mjs "$@"
fi
exec node bench.mjs "$@"
