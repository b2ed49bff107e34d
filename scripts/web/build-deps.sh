#!/usr/bin/env bash
# Builds the libraries behind the browser's platform layer from Debian's sources into a static
# wasm prefix under the cache folder given ($1), once per machine: SDL2, zlib, libpng,
# libjpeg-turbo, libogg, libvorbis, FreeType and mpg123. emscripten's own library ports are
# not used: they download at build time.
#
# The sources come from `apt-get source` with deb-src lines of our own (the machine's mirrors
# and suites), kept with apt's lists in the cache folder: the machine's apt setup is left as
# it is. A finished prefix holds a stamp naming the compiler and the flags; a different stamp
# builds again.
set -euo pipefail
cache=$1
flags="-pthread -O2"
stamp="emcc $(emcc --version | head -1) | $flags | 1"
prefix=$cache/prefix
if [ -f "$prefix/.stamp" ] && [ "$(cat "$prefix/.stamp")" = "$stamp" ]; then
  exit 0
fi

apt=$cache/apt
src=$cache/src
work=$cache/work
rm -rf "$prefix" "$work"
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$src" "$work" "$prefix"

# deb-src lines for the suites the machine installs from.
{
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && grep -E '^\s*deb\s' "$f" | sed -E 's/^\s*deb\s/deb-src /'
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'BEGIN{RS=""; FS="\n"} /Types:[^\n]*deb([ \n]|$)/ {
           u=""; s=""; c="";
           for (i = 1; i <= NF; i++) {
             if ($i ~ /^URIs:/) u = substr($i, 6);
             if ($i ~ /^Suites:/) s = substr($i, 8);
             if ($i ~ /^Components:/) c = substr($i, 12);
           }
           n = split(u, us, " "); m = split(s, ss, " ");
           for (a = 1; a <= n; a++) for (b = 1; b <= m; b++) print "deb-src " us[a] " " ss[b] " " c
         }' "$f"
  done
} | grep -v 'deb-src\s*$' | sort -u > "$apt/sources.list"
aptopts=(-o "Dir::Etc::SourceList=$apt/sources.list" -o "Dir::Etc::SourceParts=/nonexistent"
         -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o "APT::Sandbox::User=root")
packages=(libsdl2 zlib libpng1.6 libjpeg-turbo libogg libvorbis freetype mpg123)
echo "Fetching the sources of: ${packages[*]}"
apt-get "${aptopts[@]}" -q update >/dev/null
# mpg123's signature file is missing from the archive: fetch what is there, unpack unchecked.
(cd "$src" && apt-get "${aptopts[@]}" -q source --download-only "${packages[@]}" >/dev/null 2>&1 || true)
for p in "${packages[@]}"; do
  dsc=$(ls "$src"/${p}_*.dsc 2>/dev/null | sort | tail -1)
  [ -n "$dsc" ] || { echo "No source of $p could be fetched" >&2; exit 1; }
  (cd "$work" && dpkg-source --no-check -x "$dsc" >/dev/null)
done

log=$work/build.log
: > "$log"
# A CMake project into the prefix. CMake's type-size checks cannot read wasm objects: the
# answers for wasm32 are seeded (name=size pairs before --).
cmake_project() {
  local name=$1 dir=$2
  shift 2
  local seeds=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    seeds+=("-DHAVE_${1%%=*}=TRUE" "-D$1")
    shift
  done
  [ $# -gt 0 ] && shift
  echo "Building $name"
  emcmake cmake -S "$dir" -B "$work/build-$name" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_ROOT_PATH="$prefix" \
    -DBUILD_SHARED_LIBS=OFF -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    "${seeds[@]}" "$@" >> "$log" 2>&1 &&
  cmake --build "$work/build-$name" -j4 >> "$log" 2>&1 &&
  cmake --install "$work/build-$name" >> "$log" 2>&1 || { tail -30 "$log" >&2; echo "Building $name failed (log: $log)" >&2; exit 1; }
}

# zlib's CMakeLists names a win32/ folder Debian's tarball lacks: its own configure is used.
echo "Building zlib"
(cd "$work"/zlib-*/ && CFLAGS="$flags" emconfigure ./configure --static --prefix="$prefix" &&
  emmake make -j4 libz.a && emmake make install) >> "$log" 2>&1 || { tail -30 "$log" >&2; exit 1; }
zlib=(-DZLIB_ROOT="$prefix" -DZLIB_LIBRARY="$prefix/lib/libz.a" -DZLIB_INCLUDE_DIR="$prefix/include")

cmake_project sdl2 "$(echo "$work"/libsdl2-*/)" -- -DSDL_SHARED=OFF -DSDL_STATIC=ON -DSDL_TEST=OFF \
  -DSDL_THREADS=ON -DSDL_PTHREADS=ON
cmake_project png "$(echo "$work"/libpng1.6-*/)" -- -DPNG_SHARED=OFF -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF "${zlib[@]}"
cmake_project jpeg "$(echo "$work"/libjpeg-turbo-*/)" SIZE_T=4 UNSIGNED_LONG=4 -- -DENABLE_SHARED=OFF \
  -DWITH_SIMD=OFF -DWITH_TURBOJPEG=OFF
cmake_project ogg "$(echo "$work"/libogg-*/)" INT16_SIZE=2 UINT16_SIZE=2 U_INT16_SIZE=2 INT32_SIZE=4 \
  UINT32_SIZE=4 U_INT32_SIZE=4 INT64_SIZE=8 SHORT_SIZE=2 INT_SIZE=4 LONG_SIZE=4 LONG_LONG_SIZE=8 -- -DINSTALL_DOCS=OFF
cmake_project vorbis "$(echo "$work"/libvorbis-*/)" -- -DOGG_INCLUDE_DIR="$prefix/include" -DOGG_LIBRARY="$prefix/lib/libogg.a"
cmake_project freetype "$(echo "$work"/freetype-*/)" -- -DFT_DISABLE_HARFBUZZ=ON -DFT_DISABLE_BZIP2=ON \
  -DFT_DISABLE_BROTLI=ON -DFT_DISABLE_PNG=ON -DFT_REQUIRE_ZLIB=ON "${zlib[@]}"
# mpg123's CMake calls check_type_size without including its module.
echo 'include(CheckTypeSize)' > "$work/check-type-size.cmake"
cmake_project mpg123 "$(echo "$work"/mpg123-*/)ports/cmake" SIZEOF_LONG=4 SIZEOF_OFF_T=8 -- \
  -DCMAKE_PROJECT_INCLUDE="$work/check-type-size.cmake" -DBUILD_PROGRAMS=OFF -DBUILD_LIBOUT123=OFF -DCPU_TYPE=generic_fpu

echo "$stamp" > "$prefix/.stamp"
rm -rf "$work"
echo "Dependencies built into $prefix"
