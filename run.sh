#!/usr/bin/env bash
# Installs what is missing, builds and starts the engine's example program in a window.
# (Until the game lands, this runs the window example: Escape or closing the window ends it.)
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-packages.sh
build=${ULMOX_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DULMOX_TESTS=OFF
cmake --build "$build"
exec "$build/example_window" "$@"
