#!/usr/bin/env bash
# The engine as a game gets it: the Debian package libulmox-dev unpacked into a temporary
# root (it holds what cmake --install installs), then consumer.cpp, a program from outside the
# tree, built against it with pkg-config and with find_package, and run headless on data
# packed with a key by the packaged umapack.
# Usage: run.sh BUILD_DIR WORK_DIR [C++ COMPILER]
set -euo pipefail
build=$(cd "$1" && pwd)
work=$2
compiler=${3:-c++}
here=$(cd "$(dirname "$0")" && pwd)
launcher=()
if command -v ccache >/dev/null; then launcher=(ccache); fi

rm -rf "$work"
mkdir -p "$work"
cd "$work"
# The window class name's lock goes here, away from programs running beside this one.
export XDG_RUNTIME_DIR=$PWD
# The package, made as "cmake --build BUILD --target package" makes it, unpacked as dpkg
# would install it, into a root of its own.
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$PWD/package" >/dev/null
deb=$(ls package/libulmox-dev_*.deb)
if [ "$(dpkg-deb -f "$deb" Package)" != libulmox-dev ]; then
  echo "$deb is not the libulmox-dev package"
  exit 1
fi
dpkg-deb -x "$deb" root
prefix=$PWD/root/usr
cmake --install "$build" --prefix "$PWD/installed" >/dev/null
if [ "$(cd installed && find . -type f | sort)" != "$(cd "$prefix" && find . -type f | sort)" ]; then
  echo "the package does not hold what cmake --install installs:"
  diff <(cd installed && find . -type f | sort) <(cd "$prefix" && find . -type f | sort) || true
  exit 1
fi
# Nothing of this machine's library paths: the package finds its libraries by name.
if grep -rl "/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)" "$prefix/lib/cmake" "$prefix/lib/pkgconfig"; then
  echo "the package names library files of the machine it was built on"
  exit 1
fi

# A game sees the one header and nothing of the engine's inside.
headers=$(cd "$prefix/include" && find . -type f)
if [ "$headers" != "./Ulmox.h" ]; then
  echo "the installed include folder holds more than Ulmox.h:" $headers
  exit 1
fi

# Little-endian fields for the two binary files below.
le16() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $(($1 >> 8 & 255)))"; }
le32() { le16 $(($1 & 65535)); le16 $(($1 >> 16 & 65535)); }

# The game's data: a line of text, a 2x2 picture (24-bit BMP) and a tenth of a second of
# sound (8-bit WAVE), packed into Data.uma with a key; the folder itself goes.
key=consumer-key
text="Packed with a key"
mkdir Data
printf '%s\n' "$text" > Data/hello.txt
{
  printf 'BM'; le32 70; le32 0; le32 54
  le32 40; le32 2; le32 2; le16 1; le16 24; le32 0; le32 16; le32 2835; le32 2835; le32 0; le32 0
  printf '\xff\x00\x00\x00\xff\x00\x00\x00'  # blue, green, padding
  printf '\x00\x00\xff\xff\xff\xff\x00\x00'  # red, white, padding
} > Data/picture.bmp
{
  printf 'RIFF'; le32 $((36 + 800)); printf 'WAVEfmt '; le32 16
  le16 1; le16 1; le32 8000; le32 8000; le16 1; le16 8
  printf 'data'; le32 800
  head -c 800 /dev/zero | tr '\0' '\200'
} > Data/tone.wav
# A text file named in Japanese, and a font the machine does not show to fontconfig (below).
printf 'こんにちは\n' > Data/挨拶.txt
mkdir Data/fonts
cp /usr/share/fonts/opentype/ipaexfont-mincho/ipaexm.ttf Data/fonts/mincho.ttf
"$prefix/bin/umapack" pack -k "$key" Data Data.uma >/dev/null
rm -r Data
printf '日本語の名前のファイル\n' > メモ.txt

# The programs' fontconfig sees the DejaVu faces alone: no Japanese face at all, so Japanese
# text comes out right only from the font the program registers.
cat > fonts.conf <<CONF
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <dir>/usr/share/fonts/truetype/dejavu</dir>
  <cachedir>$PWD/fontconfig-cache</cachedir>
</fontconfig>
CONF
export FONTCONFIG_FILE=$PWD/fonts.conf
if [ -n "$(fc-list :lang=ja family)" ] || [ -n "$(fc-list 'IPAex明朝' family)" ]; then
  echo "the test's fontconfig still sees a Japanese face:" $(fc-list :lang=ja family)
  exit 1
fi

# With pkg-config.
pc=$(dirname "$(find "$prefix" -name ulmox.pc)")
read -r -a flags <<< "$(PKG_CONFIG_PATH=$pc pkg-config --cflags --libs ulmox)"
"${launcher[@]}" "$compiler" -std=c++17 -o consumer-pkg-config "$here/consumer.cpp" "${flags[@]}"

# With find_package.
cmake -S "$here" -B find-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$compiler" ${launcher:+-DCMAKE_CXX_COMPILER_LAUNCHER=${launcher[0]}} >/dev/null
cmake --build find-package >/dev/null

# Both run headless, and nothing but the program's own output may appear on stderr. The
# Japanese text of each one's screenshot is read back by OCR, and its log is UTF-8.
for program in ./consumer-pkg-config find-package/consumer; do
  "$program" "$key" "$text" shot.png 2> stderr.txt
  if [ -s stderr.txt ]; then
    echo "$program wrote to stderr:"
    cat stderr.txt
    exit 1
  fi
  read_back=$(tesseract shot.png - -l jpn --psm 6 2>/dev/null | tr -d ' \n')
  if [ "$read_back" != "ケルバスへようこそ日本語の文字" ]; then
    echo "$program: the screenshot's text reads \"$read_back\""
    exit 1
  fi
  if ! iconv -f UTF-8 -t UTF-8 Log.txt >/dev/null || ! grep -q 'フォントを登録しました：Data/fonts/mincho.ttf' Log.txt; then
    echo "$program: Log.txt is not UTF-8 or does not name the registered font"
    exit 1
  fi
done

# The screenshot each run saved is a picture of the frame's size.
if command -v identify >/dev/null; then
  size=$(identify -format '%m %wx%h' frame.png)
  if [ "$size" != "PNG 640x480" ]; then
    echo "frame.png is not a 640x480 PNG: $size"
    exit 1
  fi
fi
