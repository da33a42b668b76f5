#!/usr/bin/env bash
# Press to picture against the real server on loopback: in headless Chromium, or with --host in
# the real host's test build under Xvfb. Builds nothing: expects build/ (or KX_BUILD_DIR) to hold
# kestrix-server (and for --host kestrix-station-testhost).
# Arguments: [--full] (4 drivers + 4 watchers instead of one driver, Chromium only)
#            [--host] (the host draws as it chooses; KX_RENDERING=gpu|software forces a way)
#            [--presses N (default 40)]
#            [--rtt MS] (root: the server behind the network lab's link, MS round trip added)
set -euo pipefail
cd "$(dirname "$0")"
if [[ " $* " == *" --host "* && -z "${DISPLAY:-}" ]]; then
    exec xvfb-run -a -s "-screen 0 1920x1200x24" node bench.mjs "$@"
fi
exec node bench.mjs "$@"
