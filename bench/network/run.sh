#!/usr/bin/env bash
# The driver view over impaired links (loss, rate limits, an outage): one table of figures.
# Needs root. Builds nothing: expects build/ (or KX_BUILD_DIR) to hold kestrix-server; the page
# comes from ui/ (or KX_UI_DIR). Arguments: [--seconds N] [--settle N] [--only clean,loss5,...]
set -euo pipefail
cd "$(dirname "$0")"
if [ "$(id -u)" -ne 0 ]; then
    echo "bench/network needs root: it creates a network namespace, a veth pair, nftables tables," >&2
    echo "a tc qdisc and a cgroup. Run it as root, for example: sudo bench/network/run.sh" >&2
    exit 2
fi
# --link: the lab's delay itself (round trips, order, the holders' CPU), no server or browser.
if [[ " $* " == *" --link "* ]]; then
    exec node link.mjs "$@"
fi
exec node bench.mjs "$@"
