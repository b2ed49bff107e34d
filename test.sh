#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# fuzzes, and runs every test suite.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-packages.sh
build=${ULMOX_TEST_BUILD_DIR:-build-test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DULMOX_SANITIZE=ON -DULMOX_TESTS=ON
cmake --build "$build"
# The fuzz targets run first, a few seconds each (ULMOX_FUZZ_SECONDS), so that ctest's summary
# stays last. What they find goes where the corpus replay tests read it, so that a crash is
# reported by ctest too; either failing fails the run, but ctest runs in any case.
fuzz_status=0
ULMOX_FUZZ_FINDINGS="$(cd "$build" && pwd)/fuzz-findings" fuzz/run.sh || fuzz_status=$?
# The browser build's page test, where ./web.sh has built the web libraries on this machine.
web_status=0
if [ -f "${ULMOX_WEB_CACHE:-$HOME/.cache/ulmox-web}/prefix/.stamp" ]; then
  ./web.sh --test || web_status=$?
else
  echo "The page test is skipped: ./web.sh has not been run on this machine"
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest_status=0
ctest --test-dir "$build" --output-on-failure -j 2 --timeout 300 || ctest_status=$?
if [ "$fuzz_status" -ne 0 ]; then
  echo "test.sh: the fuzz targets found a problem (see above; ctest replayed the input as well)"
fi
if [ "$web_status" -ne 0 ]; then
  echo "test.sh: the browser build's page test failed (see above)"
fi
[ "$fuzz_status" -eq 0 ] && [ "$web_status" -eq 0 ] && [ "$ctest_status" -eq 0 ]
