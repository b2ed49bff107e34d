#!/usr/bin/env bash
# Builds the engine and ケルバス for a web browser into build-web/: the page (kerubasu.html,
# also index.html), its script, wasm and bundled font, and the game's data packed as
# Sound.uma, which the page fetches. The libraries are built from Debian's sources once per
# machine into ~/.cache/ulmox-web (ULMOX_WEB_CACHE names another folder).
#
#   ./web.sh            build
#   ./web.sh --serve    build, then serve build-web/ on http://127.0.0.1:8080/ (PORT=...)
#   ./web.sh --test     build, then run the page test in headless Chromium
set -euo pipefail
cd "$(dirname "$0")"
root=$PWD
mode=build
case "${1:-}" in
  "") ;;
  --serve) mode=serve ;;
  --test) mode=test ;;
  *) echo "usage: ./web.sh [--serve|--test]" >&2; exit 2 ;;
esac

scripts/install-packages.sh
scripts/install-packages.sh scripts/web/packages.txt
cache=${ULMOX_WEB_CACHE:-$HOME/.cache/ulmox-web}
out=$root/build-web
mkdir -p "$cache" "$out"
# Debian's node runs emscripten's JavaScript tools with Debian's modules.
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}
# and its Python tools with Debian's Python.
export EMSDK_PYTHON=/usr/bin/python3
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}

scripts/web/build-deps.sh "$cache"

# The tools that make and pack the game's data run on this machine (and the desktop game and
# fonts example, which the page test compares the pages with).
cmake -S . -B "$out/host" -G Ninja -DCMAKE_BUILD_TYPE=Release -DULMOX_TESTS=OFF >/dev/null
cmake --build "$out/host" --target makegamedata umapack kerubasu example_fonts
"$out/host/makegamedata" "$out/data" >/dev/null
"$out/host/umapack" pack "$out/data/Sound" "$out/Sound.uma" >/dev/null

# clang has no -fexec-charset: the sources are built from a copy whose narrow literals are
# CP932 escapes.
python3 scripts/web/narrow-literals.py . "$out/src" Source game bench
emcmake cmake -S . -B "$out/wasm" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DULMOX_WEB_SOURCES="$out/src" -DULMOX_WEB_PREFIX="$cache/prefix" \
  -DULMOX_WEB_FONT=/usr/share/fonts/opentype/ipaexfont-gothic/ipaexg.ttf \
  -DCMAKE_RUNTIME_OUTPUT_DIRECTORY="$out" >/dev/null
cmake --build "$out/wasm" -j4
cp "$out/kerubasu.html" "$out/index.html"
echo "The page is in $out (./web.sh --serve serves it)"

case $mode in
  serve) exec node scripts/web/serve.js "$out" "${PORT:-8080}" ;;
  test) exec tests/web/run.sh "$out" ;;
esac
