#!/usr/bin/env bash
# The browser build's literal rewriting gives the bytes GCC gives: the fixture of every kind
# of literal, built with -fexec-charset=CP932 and from its rewritten copy, prints the same;
# and the whole tree rewrites without complaint.
#
#   narrow-literals.sh SOURCE_DIR WORK_DIR CXX
set -euo pipefail
source=$1
work=$2
cxx=$3
rm -rf "$work"
mkdir -p "$work"
python3 "$source/scripts/web/narrow-literals.py" "$source" "$work/tree" Source game bench tests/web
"$cxx" -std=c++20 -finput-charset=UTF-8 -fexec-charset=CP932 "$source/tests/web/literals-fixture.cpp" -o "$work/gcc"
"$cxx" -std=c++20 -finput-charset=UTF-8 "$work/tree/tests/web/literals-fixture.cpp" -o "$work/rewritten"
"$work/gcc" > "$work/gcc.txt"
"$work/rewritten" > "$work/rewritten.txt"
if ! diff "$work/gcc.txt" "$work/rewritten.txt"; then
  echo "the rewritten literals differ from GCC's CP932 bytes" >&2
  exit 1
fi
if grep -q '[^[:print:][:space:]]' <(grep -v '^//' "$work/tree/tests/web/literals-fixture.cpp" | grep -o '"[^"]*"' | grep -v 'u8"\|u"' ); then
  echo "non-ASCII bytes left in a rewritten narrow literal" >&2
  exit 1
fi
echo "narrow literals: the rewritten copy prints GCC's bytes"
