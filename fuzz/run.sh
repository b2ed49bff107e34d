#!/usr/bin/env bash
# Builds every fuzz/fuzz_*.cpp with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, then runs each for a few seconds over its committed seed
# corpus (fuzz/corpus/<name>/). A target names the library sources it needs on a
# "// fuzz-sources:" line (relative to Source/Library) and its pkg-config packages on a
# "// fuzz-packages:" line.
# Usage: fuzz/run.sh [seconds per target]   (default 5; ULMOX_FUZZ_SECONDS also works)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
seconds=${1:-${ULMOX_FUZZ_SECONDS:-5}}
out=${ULMOX_FUZZ_BUILD_DIR:-$root/build-fuzz}
cxx=${ULMOX_FUZZ_CXX:-clang++}
mkdir -p "$out"
# The engine's sources are UTF-8; clang keeps narrow literals in UTF-8 (fine for fuzzing).
flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined
       -I"$root/Source/Library" -I"$root/Source/Library/Main")
status=0
for src in "$here"/fuzz_*.cpp; do
  name=$(basename "$src" .cpp)
  read -r -a sources <<<"$(sed -n 's|^// fuzz-sources:||p' "$src")"
  read -r -a packages <<<"$(sed -n 's|^// fuzz-packages:||p' "$src")"
  objects=()
  for s in "${sources[@]}"; do
    object="$out/$(echo "$s" | tr '/' '_').o"
    if [ ! -f "$object" ] || [ "$root/Source/Library/$s" -nt "$object" ] || [ -n "$(find "$root/Source/Library" -name '*.h' -newer "$object" -print -quit)" ]; then
      "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link -c "$root/Source/Library/$s" -o "$object"
    fi
    objects+=("$object")
  done
  libs=()
  [ ${#packages[@]} -gt 0 ] && read -r -a libs <<<"$(pkg-config --libs "${packages[@]}")"
  "$cxx" "${flags[@]}" -fsanitize=fuzzer "$src" "${objects[@]}" "${libs[@]}" -lpthread -o "$out/$name"
  work="$out/corpus-$name"
  mkdir -p "$work"
  echo "== $name: ${seconds}s"
  if ! "$out/$name" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
      "$work" "$here/corpus/$name" >"$out/$name.log" 2>&1; then
    tail -n 60 "$out/$name.log"
    echo "== $name: FAILED (inputs that fail are in $out)"
    status=1
  else
    grep -E '^stat::number_of_executed_units|^Done' "$out/$name.log" || true
  fi
done
exit $status
