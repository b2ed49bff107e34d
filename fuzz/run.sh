#!/usr/bin/env bash
# Builds the fuzz targets with clang and fuzzes each for a while from its corpus in
# fuzz/corpus/<name> (ULMOX_FUZZ_SECONDS each, 5 by default). New inputs go to a scratch
# folder: the committed corpus is only read, unless ULMOX_FUZZ_MERGE=1 asks for the new
# inputs that reach code the corpus does not to be merged into it (minimised by libFuzzer).
# A crash, leak or timeout is kept in ULMOX_FUZZ_FINDINGS/<name> (by default
# build-fuzz/findings), where the main build's corpus replay tests pick it up as well.
# Every target runs even when an earlier one failed. Exits 0 without running when the machine
# has no working libFuzzer (loudly: the corpus replays in ctest still cover the code), and
# non-zero when the targets do not build or a target found something.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
seconds=${ULMOX_FUZZ_SECONDS:-5}
build=${ULMOX_FUZZ_BUILD_DIR:-$here/../build-fuzz}
findings=${ULMOX_FUZZ_FINDINGS:-$build/findings}
merge=${ULMOX_FUZZ_MERGE:-0}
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
# Findings of an earlier run are not this run's.
rm -rf "$findings"
status=0
for source in "$here"/fuzz_*.cpp; do
  target=$(basename "$source" .cpp)
  corpus=$here/corpus/${target#fuzz_}
  work=$probe/$target
  found=$findings/${target#fuzz_}
  mkdir -p "$work" "$found"
  if (cd "$probe" && ASAN_OPTIONS=detect_leaks=1 "$build/$target" -max_total_time="$seconds" -max_len=65536 \
        -rss_limit_mb=2048 -timeout=10 -print_final_stats=0 -artifact_prefix="$found/" "$work" "$corpus" \
        >"$probe/$target.log" 2>&1); then
    echo "fuzz: $target ran ${seconds}s: $(grep -o 'stat::number_of_executed_units: [0-9]*\|#[0-9]*.*DONE.*' "$probe/$target.log" | tail -1)"
    rmdir "$found" 2>/dev/null
    if [ "$merge" = 1 ]; then
      before=$(ls "$corpus" | wc -l)
      (cd "$probe" && "$build/$target" -merge=1 -max_len=65536 -rss_limit_mb=2048 -timeout=10 "$corpus" "$work" \
         >"$probe/$target.merge.log" 2>&1) || { tail -20 "$probe/$target.merge.log"; status=1; }
      echo "fuzz: $target corpus $before -> $(ls "$corpus" | wc -l) inputs"
    fi
  else
    tail -60 "$probe/$target.log"
    echo "fuzz: $target FAILED; the input is kept in $found"
    status=1
  fi
done
exit $status
