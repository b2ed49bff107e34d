#!/usr/bin/env bash
# The page test: the software device's tests built for wasm run in node; the desktop game's
# menu and match screens are shot under a virtual X server, then tests/web/page-test.js
# serves build-web/ on 127.0.0.1, opens the page in headless Chromium and compares. Used by
# ./web.sh --test (and by ./test.sh once ./web.sh has been run on the machine).
#
#   tests/web/run.sh BUILD_WEB
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$(cd "$1" && pwd)
cache=${ULMOX_WEB_CACHE:-$HOME/.cache/ulmox-web}
work=$(mktemp -d /tmp/ulmox-web-test-XXXXXX)
xvfb=""
game=""
cleanup() {
  [ -n "$game" ] && kill "$game" 2>/dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The browser driver, from npm (it downloads no browser: Debian's chromium is driven).
if [ ! -d "$cache/node/node_modules/playwright-core" ]; then
  mkdir -p "$cache/node"
  npm install --silent --no-audit --no-fund --prefix "$cache/node" playwright-core@1 >/dev/null
fi

# The desktop game on the same data, in a virtual X server of its own.
exec 3> "$work/display"
Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1024x768x24 >/dev/null 2>&1 &
xvfb=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "the virtual X server did not start" >&2; exit 1; }
export DISPLAY=:$(head -1 "$work/display")
cp -r "$out/data" "$work/game"
(cd "$work/game" && SDL_AUDIODRIVER=dummy XDG_RUNTIME_DIR="$work" exec "$out/host/kerubasu") &
game=$!

# Shoots the game's window into $1 until its mean brightness passes the test in $2 (an awk
# condition on m) twice in a row with the same picture, within a bounded number of tries.
shoot_until() {
  local target=$1 condition=$2 previous="" tries=0
  while [ $tries -lt 300 ]; do
    tries=$((tries + 1))
    local window
    window=$(xdotool search --pid "$game" 2>/dev/null | tail -1 || true)
    if [ -n "$window" ] && import -window "$window" "$work/shot.png" 2>/dev/null; then
      local m sum
      m=$(convert "$work/shot.png" -colorspace gray -format '%[fx:mean]' info:)
      sum=$(md5sum < "$work/shot.png")
      if awk -v m="$m" "BEGIN { exit !($condition) }" && [ "$sum" = "$previous" ]; then
        cp "$work/shot.png" "$target"
        return 0
      fi
      previous=$sum
    fi
    sleep 0.1
  done

  echo "the desktop game never showed the screen wanted ($condition)" >&2
  return 1
}

# The menu: its picture behind the items; the match: black with the digits.
shoot_until "$work/native-menu.png" "m > 0.15"
window=$(xdotool search --pid "$game" | tail -1)
# A key held for a few frames, as a person presses it.
xdotool windowfocus --sync "$window" keydown Return sleep 0.15 keyup Return
shoot_until "$work/native-match.png" "m < 0.15"
kill "$game" 2>/dev/null || true
wait "$game" 2>/dev/null || true
game=""

# A face shipped in a program's data: the fonts example draws with the Mincho face read from
# an archive, here on the desktop (its last frame kept as a picture), then in the page.
mkdir -p "$work/fontdata/Fonts" "$work/fonts-run"
cp /usr/share/fonts/opentype/ipaexfont-mincho/ipaexm.ttf "$work/fontdata/Fonts/"
"$out/host/umapack" pack "$work/fontdata/Fonts" "$out/Fonts.uma" >/dev/null
cp "$out/Fonts.uma" "$work/fonts-run/"
(cd "$work/fonts-run" && SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy XDG_RUNTIME_DIR="$work" \
  "$out/host/example_fonts" 1 Fonts/ipaexm.ttf IPAexMincho "$work/native-fonts.png" >/dev/null)

# The drawing loops as the browser runs them (wasm's vectors), against the general path.
# Emscripten's loader reads the wasm through node's own file calls only without fetch.
echo "== the software device's tests in wasm"
(cd "$out/wasm" && timeout 600 node --no-experimental-fetch test_soft_device.js --gtest_brief=1) || device_status=$?

NODE_PATH="$cache/node/node_modules" node "$here/page-test.js" "$out" "$work" || page_status=$?
[ "${device_status:-0}" -eq 0 ] && [ "${page_status:-0}" -eq 0 ]
