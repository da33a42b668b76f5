#!/usr/bin/env bash
# Installs what building, running and testing need on Debian/Ubuntu. Safe to run again:
# it only calls apt-get or npm when something is missing or the lock file changed.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
    build-essential cmake ninja-build pkg-config git
    # host
    qt6-base-dev qt6-webengine-dev qt6-webchannel-dev libqt6webenginecore6-bin
    libsdl2-dev libbrotli-dev brotli
    # match server
    libboost-dev libcpp-httplib-dev nlohmann-json3-dev libsodium-dev libcairo2-dev libyuv-dev
    libsqlite3-dev libpq-dev
    libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
    gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice
    fonts-dejavu-core fonts-noto-color-emoji
    # Debian packages and their checks
    dpkg-dev lintian desktop-file-utils appstream systemd
    # tests
    libgtest-dev libgmock-dev chromium xvfb xauth xdotool x11-utils imagemagick iproute2 nftables openbox caddy
    # the shared account store in tests; delay in net tests and bench/network
    postgresql-15 iptables libnetfilter-queue-dev
    # lightweight WebRTC watchers (tests/e2e/lib/receivers.py): webrtcbin through PyGObject
    python3-gi gir1.2-gstreamer-1.0 gir1.2-gst-plugins-base-1.0 gir1.2-gst-plugins-bad-1.0
    # benchmarks (bench/server-media --capture)
    tcpdump
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
command -v node >/dev/null && command -v npm >/dev/null || missing+=(nodejs npm)

if ((${#missing[@]})); then
    echo "setup: installing ${missing[*]}" >&2
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm dev packages for the page tests and the lint; reinstalled only when the lock file changes.
stamp=tests/e2e/node_modules/.kx-lock
if [ ! -f "$stamp" ] || ! cmp -s tests/e2e/package-lock.json "$stamp"; then
    (cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error)
    cp tests/e2e/package-lock.json "$stamp"
fi
