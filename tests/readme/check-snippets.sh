#!/usr/bin/env bash
# Every C++ block of README.md (fenced as cpp) compiles against the installed header, as a
# game's own file would: blocks with a main are linked with pkg-config's flags too.
# Usage: check-snippets.sh README BUILD_DIR WORK_DIR [C++ COMPILER]
set -euo pipefail
readme=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
build=$(cd "$2" && pwd)
work=$3
compiler=${4:-c++}
launcher=()
if command -v ccache >/dev/null; then launcher=(ccache); fi

rm -rf "$work"
mkdir -p "$work"
cd "$work"
cmake --install "$build" --prefix "$PWD/prefix" >/dev/null
pc=$(dirname "$(find prefix -name ulmox.pc)")
read -r -a flags <<< "$(PKG_CONFIG_PATH=$PWD/$pc pkg-config --cflags --libs ulmox)"

awk '/^```cpp$/ { n++; inside = 1; next } /^```$/ { inside = 0; next } inside { print > sprintf("snippet%d.cpp", n) }' "$readme"
count=$(find . -maxdepth 1 -name 'snippet*.cpp' | wc -l)
if [ "$count" -eq 0 ]; then
  echo "no C++ block in $readme"
  exit 1
fi
for snippet in snippet*.cpp; do
  if grep -q '^int main' "$snippet"; then
    "${launcher[@]}" "$compiler" -std=c++17 -Wall -Wextra -Werror -o "${snippet%.cpp}" "$snippet" "${flags[@]}" ||
      { echo "$snippet (README.md's C++ block) does not build:"; cat -n "$snippet"; exit 1; }
  else
    "${launcher[@]}" "$compiler" -std=c++17 -Wall -Wextra -Werror -c -o "${snippet%.cpp}.o" "$snippet" "${flags[@]}" ||
      { echo "$snippet (README.md's C++ block) does not compile:"; cat -n "$snippet"; exit 1; }
  fi
done
echo "$count C++ blocks of README.md build"
