#!/usr/bin/env bash
# Builds the optimised benchmarks and runs each of them, then prints the ratios against the
# peer libraries (medians of the repetitions, both sides measured in the same run).
# Without a display a virtual X server is started for the run, so that windows, presents
# and the start-up comparison are real.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-packages.sh
build=${ULMOX_BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DULMOX_TESTS=OFF -DULMOX_BENCH=ON
cmake --build "$build"

xvfb_pid=""
results=$(mktemp -d)
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$results"
}
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null; then
  for n in $(seq 90 140); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    # Large enough for the 1920 x 1080 drawing scene.
    Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
    export DISPLAY=":$n"
    break
  done
fi

for b in "$build"/bench_*; do
  [ -x "$b" ] || continue
  name=$(basename "$b")
  echo "== $name"
  "$b" "$@" | tee "$results/$name.txt"
done

# The ratios: above 1 the engine is faster (speedup: against SDL2's software renderer, or the
# peer library; vs_gl: against SDL2's GL renderer; of_plain_loop: the engine's speed as a
# share of a plain blend loop's; ratio: the engine's start-up time over SDL2's window
# surface's, and shutdown_ratio the same for the way from the first frame to the end of the
# process).
echo "== ratios (load: $(cut -d' ' -f1-3 /proc/loadavg))"
for f in "$results"/bench_graphics.txt "$results"/bench_draw_kinds.txt "$results"/bench_text.txt \
         "$results"/bench_startup.txt; do
  [ -f "$f" ] || continue
  awk '/_median|StartupVsSdlSurface/ {
    line = $1
    sub(/\/min_time:[0-9.]+/, "", line)
    sub(/\/repeats:[0-9]+/, "", line)
    for (i = 2; i <= NF; i++)
      if ($i ~ /^(speedup|vs_gl|engine_fps|sdl_fps|gl_fps|engine_Msprites\/s|of_plain_loop|ratio|engine_ms|sdl_surface_ms|shutdown_[a-z_]+|threads|processors)=/)
        line = line " " $i
    print line
  }' "$f"
done
