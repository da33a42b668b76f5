#!/usr/bin/env bash
# Connection churn against one kestrix-server: RSS, descriptors and threads over the cycles.
# Builds nothing: expects build/ (or KX_BUILD_DIR) to hold kestrix-server, and tests/e2e's npm
# packages installed. Arguments: [--cycles N (400)] [--every N (20)] [--drivers N (1)]
# [--watchers N (1)] [--idle SECONDS (10)]
set -euo pipefail
cd "$(dirname "$0")"
export KX_BUILD_DIR="${KX_BUILD_DIR:-$(cd ../.. && pwd)/build}"
exec node soak.mjs "$@"
