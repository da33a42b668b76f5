#!/usr/bin/env bash
# End-to-end input latency inside the host: a virtual pad's change to the server's receipt.
# Builds nothing: expects build/ (or KX_BUILD_DIR) to hold kestrix-station-testhost and
# kestrix-server. Arguments: [changes (default 1000)]
set -euo pipefail
cd "$(dirname "$0")"
if [ -z "${DISPLAY:-}" ]; then
    exec xvfb-run -a -s "-screen 0 1920x1200x24" node bench.mjs "$@"
fi
exec node bench.mjs "$@"
