#!/usr/bin/env bash
# Builds the optimised benchmarks and runs each of them.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-packages.sh
build=${ULMOX_BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DULMOX_TESTS=OFF -DULMOX_BENCH=ON
cmake --build "$build"
for b in "$build"/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" "$@"
done
