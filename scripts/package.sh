#!/usr/bin/env bash
# Builds the Debian packages kestrix-station and kestrix-server into build/deb/ (or the
# directory given), in a build of their own with the prefix /usr and Debian's hardening flags.
# Install them with: sudo apt install ./build/deb/kestrix-*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-build/deb}"

# Debian's compiler and linker flags (optimisation, hardening), as a Debian build would use.
# CMake reads no CPPFLAGS, so they join the compiler flags (as Debian's CMake builds do).
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
if command -v ccache >/dev/null; then
    export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi

cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_C_FLAGS="$CFLAGS $CPPFLAGS" -DCMAKE_CXX_FLAGS="$CXXFLAGS $CPPFLAGS" \
    -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" \
    -DKX_BUILD_BENCH=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
cmake --build "$out" --target kestrix-station kestrix-server kx_docs
(cd "$out" && cpack -G DEB)
ls "$out"/*.deb
