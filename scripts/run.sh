#!/usr/bin/env bash
# Sets up, builds, then runs the driver station beside a local match server at
# http://127.0.0.1:8040. The first run creates a local account and prints its password once.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh

server=build/server/kestrix-server
station=build/host/kestrix-station
data="${XDG_DATA_HOME:-$HOME/.local/share}/kestrix"
accounts="$data/accounts.json"  # of earlier versions: imported once into the store
database="$data/kestrix.db"

if [ ! -f "$database" ] && [ ! -f "$accounts" ]; then
    mkdir -p "$data"
    user="${KX_USER:-driver}"
    password="$(head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 16)"
    printf '%s\n' "$password" | "$server" users add "$user" --display-name "${KX_DISPLAY_NAME:-Driver}" --database "$database"
    printf '\nCreated a local account. Sign in with\n  user:     %s\n  password: %s\n(shown only this once; add more with %s users add NAME --database %s)\n\n' \
        "$user" "$password" "$server" "$database"
fi

"$server" --database "$database" --accounts "$accounts" &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null || true' EXIT
echo "Match server on http://127.0.0.1:8040 — type that address into the station's server screen."

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    echo "No display found: the match server keeps running; open http://127.0.0.1:8040 in a browser, or run this from a desktop session. Ctrl+C stops." >&2
    wait "$server_pid"
    exit
fi
# Qt WebEngine will not start its sandbox as root.
[ "$(id -u)" -ne 0 ] || export QTWEBENGINE_DISABLE_SANDBOX=1
"$station"
