#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a few seconds over the seeds.
# Exits 0 without running when the machine has no working libFuzzer (loudly: the main build
# and the unit tests still cover the code), and non-zero when the targets do not build or a
# target finds a crash.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
seconds=${ULMOX_FUZZ_SECONDS:-5}
build=${ULMOX_FUZZ_BUILD_DIR:-$here/../build-fuzz}
if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ not found, skipped"
  exit 0
fi
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' > "$probe/p.cpp"
if ! clang++ -fsanitize=fuzzer,address "$probe/p.cpp" -o "$probe/p" 2>/dev/null; then
  echo "fuzz: clang++ cannot build libFuzzer targets (libclang-rt missing?), skipped"
  exit 0
fi
if ! { cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
         -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >"$probe/configure.log" 2>&1 &&
       cmake --build "$build" >"$probe/build.log" 2>&1; }; then
  cat "$probe/configure.log" "$probe/build.log" | tail -40
  echo "fuzz: the fuzz targets do not build"
  exit 1
fi
status=0
for target in fuzz_archive fuzz_block fuzz_image_load fuzz_sound fuzz_music fuzz_network fuzz_text; do
  seeds=$here/seeds/${target#fuzz_}
  work=$probe/$target
  mkdir -p "$work"
  # New inputs go to a scratch folder; the committed seeds are only read.
  if (cd "$probe" && ASAN_OPTIONS=detect_leaks=1 "$build/$target" -max_total_time="$seconds" -max_len=65536 \
        -rss_limit_mb=2048 -timeout=10 -print_final_stats=0 "$work" "$seeds" >"$probe/$target.log" 2>&1); then
    echo "fuzz: $target ran ${seconds}s: $(grep -o 'stat::number_of_executed_units: [0-9]*\|#[0-9]*.*DONE.*' "$probe/$target.log" | tail -1)"
  else
    tail -60 "$probe/$target.log"
    echo "fuzz: $target FAILED (the crashing input is above)"
    status=1
  fi
done
exit $status
