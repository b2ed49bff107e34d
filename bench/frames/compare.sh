#!/usr/bin/env bash
# The frames benchmark on the desktop and in a browser on this machine, one after the other:
# each side RUNS times (default 5), then per scene the median frames per second of each and
# their ratio (browser / desktop). Builds the desktop program (build-bench/) and the page
# (./web.sh) first.
#
#   bench/frames/compare.sh [RUNS]     (DRAW_THREADS=N: both draw with N threads; default the
#                                       engine's choice on each side)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
runs=${1:-5}
cache=${ULMOX_WEB_CACHE:-$HOME/.cache/ulmox-web}
build=${ULMOX_BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DULMOX_TESTS=OFF -DULMOX_BENCH=ON >/dev/null
cmake --build "$build" --target frames >/dev/null
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
./web.sh > "$results/web.log" 2>&1 || { cat "$results/web.log"; exit 1; }
if [ ! -d "$cache/node/node_modules/playwright-core" ]; then
  mkdir -p "$cache/node"
  npm install --silent --no-audit --no-fund --prefix "$cache/node" playwright-core@1 >/dev/null
fi

# The desktop program draws into a window of SDL's dummy driver: presents are not timed.
(cd "$results" && for _ in $(seq "$runs"); do
  SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy "$root/$build/frames" ${DRAW_THREADS:+"$DRAW_THREADS"}
done) > "$results/desktop-all.txt"
NODE_PATH="$cache/node/node_modules" node bench/frames/page.js build-web "$runs" > "$results/browser-all.txt"
grep '^frames: .* fps$' "$results/desktop-all.txt" > "$results/desktop.txt"
grep '^frames: .* fps$' "$results/browser-all.txt" > "$results/browser.txt"
echo "desktop: $(grep -m1 'draw threads' "$results/desktop-all.txt" | cut -d' ' -f2-)," \
     "browser: $(grep -m1 'draw threads' "$results/browser-all.txt" | cut -d' ' -f2-)"

python3 - "$results/desktop.txt" "$results/browser.txt" <<'EOF'
import statistics, sys
def medians(name):
    found = {}
    for line in open(name):
        _, scene, fps, _ = line.split()
        found.setdefault(scene, []).append(float(fps))
    return {scene: statistics.median(v) for scene, v in found.items()}
desktop, browser = medians(sys.argv[1]), medians(sys.argv[2])
print(f"{'scene':16} {'desktop fps':>12} {'browser fps':>12} {'browser/desktop':>16}")
for scene in desktop:
    if scene in browser:
        print(f"{scene:16} {desktop[scene]:12.1f} {browser[scene]:12.1f} {browser[scene] / desktop[scene]:16.2f}")
EOF
