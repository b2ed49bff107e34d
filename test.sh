#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test suite.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-packages.sh
build=${ULMOX_TEST_BUILD_DIR:-build-test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DULMOX_SANITIZE=ON -DULMOX_TESTS=ON
cmake --build "$build"
# The fuzz targets run first, a few seconds each, so ctest's summary stays last.
fuzz/run.sh
# The browser build's page test, where ./web.sh has built the web libraries on this machine.
if [ -f "${ULMOX_WEB_CACHE:-$HOME/.cache/ulmox-web}/prefix/.stamp" ]; then
  ./web.sh --test
else
  echo "The page test is skipped: ./web.sh has not been run on this machine"
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j 2 --timeout 300
