#!/usr/bin/env bash
# Installs what is missing, builds, makes the game's data and starts ケルバス in a window.
# W/S choose, Enter confirms, Escape ends; in a match W/S change a digit, A/D move, Enter
# calls, F returns to the menu.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-packages.sh
build=${ULMOX_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DULMOX_TESTS=OFF
cmake --build "$build"
data="$build/gamedata"
"$build/makegamedata" "$data" >/dev/null
cd "$data"
exec ../kerubasu "$@"
