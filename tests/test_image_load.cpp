// Image files: decoding a corpus made by ImageMagick (checked against its own decode of the
// same file), hand-made variants it cannot write, refusal of bad input, the decoder chain,
// the alpha companion rule and the writers.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "UmBaseImage.h"
#include "UmFile.h"
#include "UmImageLoad.h"
#include "UmLog.h"
#include "UmMemory.h"
#include "UmSystem.h"

namespace {

// The absolute path keeps the shell's search path out of it. Without the program the corpus files
// come out empty and the tests that need them fail.
constexpr const char* Magick = "/usr/bin/convert";
// Neither side is a multiple of 4, so the files exercise row padding and partly filled blocks: a
// 24-bit row of 111 bytes is padded to 112, and a block-compressed picture takes 10 x 6 blocks.
constexpr int SourceWidth = 37;
constexpr int SourceHeight = 23;

// Returns what the command wrote to standard output, byte for byte, so it also carries raw pixels.
// The exit status is dropped: a command that fails or cannot start shows only as empty or short
// output, which callers have to check.
std::string RunCommand(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[65536];
  size_t got;
  while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, got);
  pclose(pipe);
  return output;
}

// Rows run top to bottom without padding, so pixel (x, y) starts at (y * Width + x) * 4. A failed
// decode is returned with Pixels empty, which CompareRgba reports as a difference.
struct Rgba {
  int Width = 0;
  int Height = 0;
  std::vector<uint8_t> Pixels;  // red, green, blue, alpha
};

// ImageMagick's own decode of the first frame of a file (remembered per path). It keeps
// TGA rows in file order and notes the orientation aside, so the orientation is applied.
Rgba MagickDecode(const std::string& path, bool cached = false) {
  static std::map<std::string, Rgba> decoded;
  // The remembered result is used only on request, because some tests rewrite one path with new
  // contents and would otherwise be compared with the old picture.
  if (cached && decoded.count(path) != 0) return decoded[path];
  Rgba out;
  std::string pixels = path + ".rgba";
  // The "[0]" picks the first frame. The size goes to standard output and the pixels to a file
  // beside the source, so the two cannot mix.
  std::string size = RunCommand(std::string(Magick) + " '" + path + "[0]' -auto-orient -print '%w %h' -depth 8 'rgba:" + pixels + "' 2>/dev/null");
  // If the conversion failed there is no size to parse, and the result goes back without pixels.
  if (sscanf(size.c_str(), "%d %d", &out.Width, &out.Height) != 2) return out;
  std::string bytes = ReadWholeFile(pixels);
  remove(pixels.c_str());
  out.Pixels.assign(bytes.begin(), bytes.end());
  decoded[path] = out;
  return out;
}

// Any plain image as 8-bit red, green, blue, alpha (narrow channels rounded to 8 bits).
Rgba ToRgba(const RawImage& image) {
  Rgba out;
  out.Width = image.Width;
  out.Height = image.Height;
  const PixelFormat& f = image.Format;
  // Widens one channel to 8 bits with rounding, or gives -1 for a channel the format lacks. For 5
  // bits the value 16 becomes (16 * 255 + 15) / 31 = 132, and 31 becomes 255.
  auto channel = [](uint32_t value, uint32_t mask, int shift, int bits) -> int {
    if (bits == 0) return -1;
    uint32_t v = (value & mask) >> shift;
    if (bits == 8) return static_cast<int>(v);
    uint32_t max = (1u << bits) - 1;
    return static_cast<int>((v * 255 + max / 2) / max);
  };
  for (int y = 0; y < image.Height; ++y) {
    for (int x = 0; x < image.Width; ++x) {
      // Rows are stepped by Pitch rather than by width times pixel size, since a row may end in
      // padding.
      const uint8_t* p = image.Pixels + y * image.Pitch + x * f.BytesPerPixel;
      uint32_t value = 0;
      // One-byte pixels are indices, gray images included. The palette entry is copied as a 32-bit
      // value so that the format's masks pick its channels just as they do for direct colour; this
      // relies on a little-endian machine.
      if (f.BytesPerPixel == 1) {
        memcpy(&value, f.PaletteEntries[p[0]], 4);
      } else {
        // Puts the 2, 3 or 4 bytes together lowest first, which is the order the masks are defined
        // for.
        for (int i = 0; i < f.BytesPerPixel; ++i) value |= static_cast<uint32_t>(p[i]) << (8 * i);
      }
      int a = channel(value, f.AlphaMask, f.AlphaShift, f.AlphaBits);
      out.Pixels.push_back(static_cast<uint8_t>(channel(value, f.RedMask, f.RedShift, f.RedBits)));
      out.Pixels.push_back(static_cast<uint8_t>(channel(value, f.GreenMask, f.GreenShift, f.GreenBits)));
      out.Pixels.push_back(static_cast<uint8_t>(channel(value, f.BlueMask, f.BlueShift, f.BlueBits)));
      // A picture without an alpha channel counts as opaque, as it does in ImageMagick's RGBA
      // output, so such files can be compared with alpha included.
      out.Pixels.push_back(static_cast<uint8_t>(a < 0 ? 255 : a));
    }
  }
  return out;
}

// Empty when equal within the tolerance; otherwise where and how they differ.
std::string CompareRgba(const Rgba& ours, const Rgba& reference, int tolerance, bool withAlpha) {
  // The sizes are compared first because the loop below indexes both pixel arrays by the
  // reference's length.
  if (ours.Width != reference.Width || ours.Height != reference.Height) {
    return "size " + std::to_string(ours.Width) + "x" + std::to_string(ours.Height) + " against " +
           std::to_string(reference.Width) + "x" + std::to_string(reference.Height);
  }
  // Catches a reference whose size was read but whose pixels are missing or short. Without this
  // check an empty reference would pass, as the loop would have nothing to compare. A full 37 x 23
  // picture has 3404 bytes.
  if (reference.Pixels.size() != static_cast<size_t>(reference.Width) * reference.Height * 4) return "no reference pixels";
  for (size_t i = 0; i < reference.Pixels.size(); ++i) {
    if (!withAlpha && i % 4 == 3) continue;
    if (std::abs(ours.Pixels[i] - reference.Pixels[i]) > tolerance) {
      // Turns the byte index back into a position: byte 150 at width 37 is pixel 37, so it is
      // reported as (0, 1), channel 2.
      int pixel = static_cast<int>(i / 4);
      return "pixel (" + std::to_string(pixel % ours.Width) + ", " + std::to_string(pixel / ours.Width) + ") channel " +
             std::to_string(i % 4) + ": " + std::to_string(ours.Pixels[i]) + " against " +
             std::to_string(reference.Pixels[i]);
    }
  }
  return "";
}

// Decodes from memory as a plain image, neither as a DIB nor mirrored. The null settings stand for
// the current process-wide ones, so decoders and options set by a test take effect here. On 0 the
// caller owns the image and has to release it.
int DecodeBytes(const std::string& bytes, RawImage* image) {
  return LoadRawImage(nullptr, nullptr, bytes.data(), bytes.size(), ImageSourceKind_Memory, 0, 0, image, nullptr);
}

uint32_t Le32At(const std::string& s, size_t at) {
  uint32_t v = 0;
  // The cast to uint8_t comes first because char may be signed: a byte of 0xFF would otherwise
  // widen to 0xFFFFFFFF and swamp the higher bytes.
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])) << (8 * i);
  return v;
}
// Overwrites bytes in place and does not grow the string, so at + bytes must lie within it. A
// negative number is passed cast to uint32_t and lands as two's complement, which is how the tests
// write negative BMP heights.
void PutLe(std::string& s, size_t at, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
// Gives the value as a string of exactly that many bytes, lowest first: Le(0x1008, 4) is 08 10 00
// 00. Higher bytes that do not fit are dropped.
std::string Le(uint32_t v, int bytes) {
  std::string s(static_cast<size_t>(bytes), '\0');
  PutLe(s, 0, v, bytes);
  return s;
}

// The folder, the log and the source picture are made once and shared by the tests of this suite,
// so files made by one test are found by the next. The members are public because the free helpers
// PrepareCorpus and CheckCorpus need Dir.
class ImageLoadTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    LoadSystemLibraries();
    Dir = MakeTempDirectory("ulmox_image_load_");
    SetLogFolder(Dir.c_str());
    StartLog();
    // A picture with gradients, a transparent corner and a half-transparent diagonal.
    std::string pam = "P7\nWIDTH " + std::to_string(SourceWidth) + "\nHEIGHT " + std::to_string(SourceHeight) +
                      "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    for (int y = 0; y < SourceHeight; ++y) {
      for (int x = 0; x < SourceWidth; ++x) {
        // Red reaches 36 * 7 = 252 and green 22 * 11 = 242, so both fit a byte without wrapping.
        // Blue goes up to 792 and wraps, which gives sharper changes than the two gradients.
        pam += static_cast<char>(x * 7);
        pam += static_cast<char>(y * 11);
        pam += static_cast<char>((x * y) & 0xFF);
        // The corner is tested first, so the diagonal is fully transparent up to (4, 4) and
        // half-transparent from (5, 5) on.
        pam += static_cast<char>(x < 5 && y < 5 ? 0 : x == y ? 128 : 255);
      }
    }
    WriteWholeFile(Dir + "/source.pam", pam);
  }
  static void TearDownTestSuite() { RemoveTree(Dir); }

  // Makes a file of the corpus with ImageMagick from the source picture.
  static std::string Make(const std::string& name, const std::string& arguments) {
    std::string path = Dir + "/" + name;
    // An existing file is returned as it is and the arguments are ignored, so one name must stand
    // for one set of options throughout the suite. PrepareCorpus writes to the same names.
    if (!ReadWholeFile(path).empty()) return path;
    // Splits at the last space: "-alpha off BMP3:" becomes the options "-alpha off" and the prefix
    // "BMP3:". The prefix goes directly before the quoted path, where ImageMagick reads it as the
    // output format.
    size_t colon = arguments.rfind(' ');
    std::string prefix = colon == std::string::npos ? arguments : arguments.substr(colon + 1);
    std::string options = colon == std::string::npos ? "" : arguments.substr(0, colon);
    // Error output is discarded and the path is returned even if nothing was written, so a failure
    // shows up only when the caller reads an empty file.
    RunCommand(std::string(Magick) + " '" + Dir + "/source.pam' " + options + " " + prefix + "'" + path + "' 2>/dev/null");
    return path;
  }

  static std::string Dir;
};

std::string ImageLoadTest::Dir;

struct CorpusCase {
  const char* Name;
  const char* Arguments;  // ImageMagick options, the last word being the output prefix
  // The largest difference allowed in a single channel, in steps of 8 bits; 0 demands identical
  // pixels.
  int Tolerance;
  // When false the alpha bytes are left out of the comparison and only the colours have to match.
  bool WithAlpha;
};

// ---------------------------------------------------------------- The ImageMagick corpus

const CorpusCase Corpus[] = {
    // PNG: every colour type and bit depth. 16-bit samples keep their high byte, where
    // ImageMagick rounds: one step of tolerance.
    {"g1.png", "-alpha off -colorspace Gray -depth 1 -define png:bit-depth=1 -define png:color-type=0 PNG:", 0, true},
    {"g2.png", "-alpha off -colorspace Gray -depth 2 -define png:bit-depth=2 -define png:color-type=0 PNG:", 0, true},
    {"g4.png", "-alpha off -colorspace Gray -depth 4 -define png:bit-depth=4 -define png:color-type=0 PNG:", 0, true},
    {"g8.png", "-alpha off -colorspace Gray -define png:color-type=0 PNG:", 0, true},
    {"g16.png", "-alpha off -colorspace Gray -depth 16 -define png:bit-depth=16 -define png:color-type=0 PNG:", 1, true},
    {"gtrns.png", "-alpha off -colorspace Gray -transparent black -define png:color-type=0 PNG:", 0, true},
    {"ga8.png", "-colorspace Gray -define png:color-type=4 PNG:", 0, true},
    {"ga16.png", "-colorspace Gray -depth 16 -define png:color-type=4 PNG:", 1, true},
    {"rgb8.png", "-alpha off -define png:color-type=2 PNG:", 0, true},
    {"rgb16.png", "-alpha off PNG48:", 1, true},
    {"rgbtrns.png", "-alpha off -transparent black -define png:color-type=2 PNG:", 0, true},
    {"rgba8.png", "-define png:color-type=6 PNG:", 0, true},
    {"rgba16.png", " PNG64:", 1, true},
    {"p1.png", "-alpha off -colors 2 -depth 1 -define png:bit-depth=1 PNG8:", 0, true},
    {"p2.png", "-alpha off -colors 4 -depth 2 -define png:bit-depth=2 PNG8:", 0, true},
    {"p4.png", "-alpha off -colors 16 -depth 4 -define png:bit-depth=4 PNG8:", 0, true},
    {"p8.png", "-alpha off -colors 200 PNG8:", 0, true},
    {"ptrns.png", "-channel A -threshold 50% +channel PNG8:", 0, true},
    {"interlaced.png", "-alpha off -interlace PNG -define png:color-type=2 PNG:", 0, true},
    {"interlaced-rgba.png", "-interlace PNG -define png:color-type=6 PNG:", 0, true},
    {"interlaced-p4.png", "-alpha off -colors 16 -depth 4 -define png:bit-depth=4 -interlace PNG PNG8:", 0, true},
    // BMP: 1, 4, 8 (plain and RLE8), 16 (5-6-5 and 5-5-5 bit fields), 24 and 32 bits.
    {"b1.bmp", "-alpha off -monochrome BMP3:", 0, true},
    {"b4.bmp", "-alpha off -colors 16 -compress None BMP3:", 0, true},
    {"b8.bmp", "-alpha off -colors 200 -compress None BMP3:", 0, true},
    {"v5-palette.bmp", "-alpha off -colors 5 -compress None BMP:", 0, true},  // table after a 124-byte header
    {"rle8.bmp", "-alpha off -colors 200 -compress RLE BMP3:", 0, true},
    {"b565.bmp", "-alpha off -define bmp:subtype=RGB565 BMP:", 0, true},
    {"b555.bmp", "-alpha off -define bmp:subtype=RGB555 BMP:", 0, true},
    {"b24.bmp", "-alpha off BMP3:", 0, true},
    {"b32fields.bmp", " BMP:", 0, false},
    // TGA: true colour and colour-mapped, plain and run-length coded.
    {"t2.tga", "-compress None TGA:", 0, true},
    {"t2rgb.tga", "-alpha off -compress None TGA:", 0, true},
    {"t10.tga", "-compress RLE TGA:", 0, true},
    {"t1.tga", "-alpha off -colors 100 -type Palette -compress None TGA:", 0, true},
    {"t9.tga", "-alpha off -colors 100 -type Palette -compress RLE TGA:", 0, true},
    // DDS without compression.
    {"plain32.dds", "-define dds:compression=none -define dds:mipmaps=0 DDS:", 0, true},
    {"plain24.dds", "-alpha off -define dds:compression=none -define dds:mipmaps=0 DDS:", 0, true},
    // JPEG: colour, gray, progressive; lossy, so within a small tolerance.
    {"color.jpg", "-alpha off -quality 90 JPEG:", 3, true},
    {"gray.jpg", "-alpha off -colorspace Gray -quality 90 JPEG:", 3, true},
    {"progressive.jpg", "-alpha off -interlace Plane -quality 90 JPEG:", 3, true},
    {"subsampled.jpg", "-alpha off -sampling-factor 2x2 -quality 80 JPEG:", 3, true},
};

// Makes the corpus files whose names contain the text, and ImageMagick's decode of each,
// with the ImageMagick runs in parallel (one shell for all of them).
void PrepareCorpus(const std::vector<std::string>& names, bool withReferences) {
  std::string script;
  for (const CorpusCase& c : Corpus) {
    bool wanted = false;
    // The match is by substring, so an extension selects a whole family. A full name may also pick
    // up longer ones: "p4.png" makes "interlaced-p4.png" as well, which costs time but does no
    // harm.
    for (const std::string& name : names) wanted = wanted || strstr(c.Name, name.c_str()) != nullptr;
    if (!wanted) continue;
    std::string path = ImageLoadTest::Dir + "/" + c.Name;
    std::string arguments = c.Arguments;
    size_t space = arguments.rfind(' ');
    std::string options = space == std::string::npos ? "" : arguments.substr(0, space);
    std::string prefix = space == std::string::npos ? arguments : arguments.substr(space + 1);
    script += "( " + std::string(Magick) + " '" + ImageLoadTest::Dir + "/source.pam' " + options + " " + prefix + "'" +
              path + "'";
    // The reference is made in the same subshell after "&&", so it is only attempted once the file
    // itself was written. Its size and pixels land in two files beside it, which PreparedReference
    // reads.
    if (withReferences) {
      script += " && " + std::string(Magick) + " '" + path + "[0]' -auto-orient -print '%w %h' -depth 8 'rgba:" + path +
                ".rgba' > '" + path + ".size'";
    }
    script += " ) 2>/dev/null &\n";
  }
  std::string scriptPath = ImageLoadTest::Dir + "/make-corpus.sh";
  // Each conversion runs in the background; the closing "wait" holds the shell until they have all
  // ended. Without it the tests could read files that are still being written.
  WriteWholeFile(scriptPath, script + "wait\n");
  RunCommand("sh '" + scriptPath + "'");
}

Rgba PreparedReference(const std::string& path) {
  Rgba out;
  std::string size = ReadWholeFile(path + ".size");
  // A missing or empty size file means the conversion failed. The empty result then fails the
  // comparison instead of passing unnoticed.
  if (sscanf(size.c_str(), "%d %d", &out.Width, &out.Height) != 2) return out;
  std::string bytes = ReadWholeFile(path + ".rgba");
  out.Pixels.assign(bytes.begin(), bytes.end());
  return out;
}

void CheckCorpus(const char* extension) {
  PrepareCorpus({extension}, true);
  for (const CorpusCase& c : Corpus) {
    if (strstr(c.Name, extension) == nullptr) continue;
    SCOPED_TRACE(c.Name);
    std::string path = ImageLoadTest::Dir + "/" + c.Name;
    std::string bytes = ReadWholeFile(path);
    // A missing file or a refused decode ends the run for this extension, while a pixel mismatch
    // below is only recorded, so the remaining files are still checked.
    ASSERT_FALSE(bytes.empty()) << "ImageMagick made no file";
    RawImage image = {};
    ASSERT_EQ(DecodeBytes(bytes, &image), 0);
    EXPECT_EQ(CompareRgba(ToRgba(image), PreparedReference(path), c.Tolerance, c.WithAlpha), "");
    ReleaseRawImage(&image);
  }
}

TEST_F(ImageLoadTest, PngCorpusDecodesLikeImageMagick) { CheckCorpus(".png"); }
TEST_F(ImageLoadTest, BmpCorpusDecodesLikeImageMagick) { CheckCorpus(".bmp"); }
TEST_F(ImageLoadTest, TgaCorpusDecodesLikeImageMagick) { CheckCorpus(".tga"); }
TEST_F(ImageLoadTest, JpegAndDdsCorpusDecodesLikeImageMagick) {
  CheckCorpus(".jpg");
  CheckCorpus(".dds");
}

TEST_F(ImageLoadTest, ResultLayoutsFollowTheFile) {
  // AlphaMask 0 means that the result has no alpha channel. Paletted turns on the check of the
  // filler mask only; the 8-bit gray results are listed with 0 and skip it.
  struct Expect {
    const char* Name;
    int BitsPerPixel;
    uint32_t AlphaMask;
    int Paletted;
  };
  // The layout follows what the pixels need rather than the bits stored in the file: a palette
  // with transparency widens to 32 bits, 16-bit gray shrinks to 8, and the 1-bit and 5-6-5 BMPs
  // come out as 24.
  const Expect expectations[] = {
      {"p8.png", 8, 0, 1},           {"ptrns.png", 32, 0xFF000000, 0}, {"rgb8.png", 24, 0, 0},
      {"rgba16.png", 32, 0xFF000000, 0}, {"ga8.png", 32, 0xFF000000, 0}, {"g4.png", 8, 0, 0},
      {"ga16.png", 32, 0xFF000000, 0}, {"gtrns.png", 32, 0xFF000000, 0}, {"g16.png", 8, 0, 0},
      {"gray.jpg", 8, 0, 0},         {"color.jpg", 24, 0, 0},         {"b565.bmp", 24, 0, 0},
      {"b1.bmp", 24, 0, 0},          {"b4.bmp", 8, 0, 1},             {"rle8.bmp", 8, 0, 1},
      {"t9.tga", 24, 0, 0},          {"t2.tga", 32, 0xFF000000, 0},
  };
  std::vector<std::string> names;
  for (const Expect& e : expectations) names.push_back(e.Name);
  // Only the layouts are looked at, so ImageMagick's decodes are not made.
  PrepareCorpus(names, false);
  for (const Expect& e : expectations) {
    SCOPED_TRACE(e.Name);
    RawImage image = {};
    ASSERT_EQ(DecodeBytes(ReadWholeFile(Dir + "/" + e.Name), &image), 0);
    EXPECT_EQ(image.Format.BitsPerPixel, e.BitsPerPixel);
    EXPECT_EQ(image.Format.AlphaMask, e.AlphaMask);
    if (e.Paletted) {
      EXPECT_EQ(image.Format.FillerMask, 0xFF000000u);
    }
    ReleaseRawImage(&image);
  }
}

// ---------------------------------------------------------------- Hand-made variants

// A BMP file: 40-byte header, optional table, rows as given (already padded).
std::string BuildBmp(int width, int height, int bitCount, int compression, const std::string& table,
                     const std::string& pixelData) {
  // The pixels start after 14 bytes of file header, 40 of info header and the table: with 256
  // entries that is 54 + 1024 = 1078. Nothing is checked against anything else, so the tests can
  // ask for sizes and bit counts that do not fit the data.
  std::string header = "BM" + Le(static_cast<uint32_t>(54 + table.size() + pixelData.size()), 4) + Le(0, 4) +
                       Le(static_cast<uint32_t>(54 + table.size()), 4);
  header += Le(40, 4) + Le(static_cast<uint32_t>(width), 4) + Le(static_cast<uint32_t>(height), 4) + Le(1, 2) +
            Le(static_cast<uint32_t>(bitCount), 2) + Le(static_cast<uint32_t>(compression), 4) +
            Le(static_cast<uint32_t>(pixelData.size()), 4) + Le(0, 4) + Le(0, 4) +
            Le(static_cast<uint32_t>(table.size() / 4), 4) + Le(0, 4);
  return header + table + pixelData;
}

TEST_F(ImageLoadTest, BmpVariantsImageMagickDoesNotWrite) {
  std::string b24 = ReadWholeFile(Make("b24.bmp", "-alpha off BMP3:"));
  ASSERT_FALSE(b24.empty());
  Rgba reference = MagickDecode(Dir + "/b24.bmp");
  // Byte 10 of a BMP holds the offset of the pixel data. It is read from the file so that the test
  // does not depend on the header ImageMagick chose.
  uint32_t offset = Le32At(b24, 10);
  size_t pitch = (SourceWidth * 3 + 3) & ~3u;

  // Negative height: rows stored top-down.
  std::string topDown = b24.substr(0, offset);
  // The height lies at byte 22, after the 14-byte file header and 8 bytes of the info header. The
  // rows are then appended in reverse, so the picture has to come out the same as before.
  PutLe(topDown, 22, static_cast<uint32_t>(-SourceHeight), 4);
  for (int y = SourceHeight - 1; y >= 0; --y) topDown += b24.substr(offset + y * pitch, pitch);
  RawImage image = {};
  ASSERT_EQ(DecodeBytes(topDown, &image), 0);
  EXPECT_EQ(CompareRgba(ToRgba(image), reference, 0, true), "");
  ReleaseRawImage(&image);

  // 32 bits without bit fields; the fourth bytes all 0.
  size_t pitch32 = SourceWidth * 4;
  std::string rows32;
  for (int y = 0; y < SourceHeight; ++y) {
    // Copies the three colour bytes of each pixel and adds a zero. With four bytes per pixel a row
    // is a multiple of 4 by itself and needs no padding.
    for (int x = 0; x < SourceWidth; ++x) rows32 += b24.substr(offset + y * pitch + x * 3, 3) + '\0';
  }
  std::string b32 = BuildBmp(SourceWidth, SourceHeight, 32, 0, "", rows32);
  ASSERT_EQ(DecodeBytes(b32, &image), 0);
  EXPECT_EQ(image.Format.AlphaMask, 0xFF000000u);  // taken as transparent
  EXPECT_EQ(image.Pitch, static_cast<int>(pitch32));
  // The alpha is left out because the file's zeros would differ from the opaque reference in every
  // pixel.
  EXPECT_EQ(CompareRgba(ToRgba(image), reference, 0, false), "");
  ReleaseRawImage(&image);
  // With the scan on, a fourth byte that is 0 throughout the picture is treated as filler, so the
  // same file now loads without alpha.
  SetScanBmpAlpha(1);
  ASSERT_EQ(DecodeBytes(b32, &image), 0);
  EXPECT_EQ(image.Format.AlphaMask, 0u);
  EXPECT_EQ(image.Format.FillerMask, 0xFF000000u);
  ReleaseRawImage(&image);
  // One non-zero fourth byte keeps the alpha.
  b32[54 + 3] = 1;
  ASSERT_EQ(DecodeBytes(b32, &image), 0);
  EXPECT_EQ(image.Format.AlphaMask, 0xFF000000u);
  ReleaseRawImage(&image);
  // The setting is process-wide and would change how later tests load 32-bit BMPs.
  SetScanBmpAlpha(0);

  // A colour table shorter than the bit count allows, in a file too small for a full one.
  std::string shortTable = std::string("\x10\x20\x30\x00\x40\x50\x60\x00\x70\x80\x90\x00", 12);
  // The whole file is 54 + 12 + 8 = 74 bytes, far below the 1024 a full table would take. A
  // decoder that read 256 entries regardless would run past the end. Entries the file does not
  // supply have to read as 0.
  std::string small = BuildBmp(2, 2, 8, 0, shortTable, std::string("\x00\x01\x00\x00\x02\x00\x00\x00", 8));
  ASSERT_EQ(DecodeBytes(small, &image), 0);
  EXPECT_EQ(0, memcmp(image.Format.PaletteEntries[2], "\x70\x80\x90\x00", 4));
  EXPECT_EQ(0, memcmp(image.Format.PaletteEntries[3], "\x00\x00\x00\x00", 4));
  EXPECT_EQ(image.Pixels[0], 2);  // bottom-up: the second stored row is the top one
  ReleaseRawImage(&image);

  // 16 bits without bit fields: 5-5-5, widened the way the Windows renderer does it.
  std::string rows16;
  for (int y = 0; y < SourceHeight; ++y) {
    for (int x = 0; x < SourceWidth; ++x) {
      const uint8_t* p = reinterpret_cast<const uint8_t*>(&b24[offset + y * pitch + x * 3]);
      // Packs red into bits 10 to 14, green into 5 to 9 and blue into 0 to 4. BMP pixels store
      // blue first, hence p[2] for red.
      rows16 += Le(((p[2] >> 3) << 10) | ((p[1] >> 3) << 5) | (p[0] >> 3), 2);
    }
    // A row of 37 pixels takes 74 bytes, so 2 bytes of padding follow; the outer remainder turns a
    // padding of 4 into 0.
    rows16 += std::string((4 - (SourceWidth * 2) % 4) % 4, '\0');
  }
  std::string b16 = BuildBmp(SourceWidth, SourceHeight, 16, 0, "", rows16);
  WriteWholeFile(Dir + "/b16-rgb.bmp", b16);
  ASSERT_EQ(DecodeBytes(b16, &image), 0);
  EXPECT_EQ(image.Format.BitsPerPixel, 24);
  EXPECT_EQ(CompareRgba(ToRgba(image), MagickDecode(Dir + "/b16-rgb.bmp"), 0, true), "");
  // Widening 5 bits this way makes the top three bits reappear at the bottom: 22 (10110) becomes
  // 181 (10110101), where 181 & 7 and 181 >> 5 are both 5. It lets 31 reach 255 exactly.
  EXPECT_EQ(image.Pixels[0] & 7, image.Pixels[0] >> 5);  // low bits repeat the high ones
  ReleaseRawImage(&image);
}

TEST_F(ImageLoadTest, Rle4BmpWithRunsLiteralsAndDelta) {
  // 6 x 3, bottom-up. Palette entry i = (i * 16, 255 - i * 16, i).
  std::string table;
  // Table entries are stored blue, green, red, then a zero. Each entry has its own colour, so a
  // wrong index shows in the decoded pixels.
  for (int i = 0; i < 16; ++i) table += std::string{static_cast<char>(i), static_cast<char>(255 - i * 16), static_cast<char>(i * 16), 0};
  std::string data;
  data += std::string("\x06\x12", 2);                       // bottom row: 1 2 1 2 1 2
  data += std::string("\x00\x00", 2);                       // end of row
  // Five pixels take three bytes, and literals are padded to an even number of bytes, so a fourth
  // byte follows. A decoder that missed the padding would read it as the next code.
  data += std::string("\x00\x05\x34\x56\x70\x00", 6);       // literal 3 4 5 6 7, padded
  data += std::string("\x00\x02\x01\x01", 4);               // delta: one column right, one row up
  data += std::string("\x03\xAB", 2);                       // a run of 3 from column 6 of 6
  // The run starts past the row's end, so the file is refused...
  std::string bad = BuildBmp(6, 3, 4, 2, table, data + std::string("\x00\x01", 2));
  RawImage image = {};
  EXPECT_EQ(DecodeBytes(bad, &image), -1);
  // ...and the same delta from column 0 is fine.
  data.clear();
  data += std::string("\x06\x12", 2);
  data += std::string("\x00\x00", 2);
  data += std::string("\x00\x05\x34\x56\x70\x00", 6);
  data += std::string("\x00\x00", 2);
  data += std::string("\x00\x02\x01\x00", 4);               // delta: one column right
  data += std::string("\x03\xAB", 2);                       // A B A from column 1
  data += std::string("\x00\x01", 2);
  std::string good = BuildBmp(6, 3, 4, 2, table, data);
  ASSERT_EQ(DecodeBytes(good, &image), 0);
  EXPECT_EQ(image.Format.BitsPerPixel, 8);
  // Listed top row first, while the data is coded from the bottom row up, so the delta row comes
  // first here. Pixels that no code touches stay 0: the one skipped by the delta, the two after
  // its run and the last of the middle row.
  const int expected[3][6] = {{0, 10, 11, 10, 0, 0}, {3, 4, 5, 6, 7, 0}, {1, 2, 1, 2, 1, 2}};
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 6; ++x) EXPECT_EQ(image.Pixels[y * image.Pitch + x], expected[y][x]) << x << "," << y;
  }
  // Byte 1 of an entry is green: for entry 10 it is 255 - 160 = 95.
  EXPECT_EQ(image.Format.PaletteEntries[10][1], 255 - 160);
  ReleaseRawImage(&image);
  // Runs may fill the padding of a file row (3 pixels: 8 nibbles), which is dropped.
  std::string padded = BuildBmp(3, 1, 4, 2, table, std::string("\x08\x12\x00\x01", 4));
  ASSERT_EQ(DecodeBytes(padded, &image), 0);
  EXPECT_EQ(0, memcmp(image.Pixels, "\x01\x02\x01", 3));
  ReleaseRawImage(&image);
  std::string path = Dir + "/rle4.bmp";
  WriteWholeFile(path, good);
  Rgba reference = MagickDecode(path);
  // The comparison with ImageMagick is an extra that is skipped when it cannot decode the file;
  // the table of expected indices above stands on its own.
  if (!reference.Pixels.empty()) {
    ASSERT_EQ(DecodeBytes(good, &image), 0);
    EXPECT_EQ(CompareRgba(ToRgba(image), reference, 0, false), "");
    ReleaseRawImage(&image);
  }
}

// A TGA of a picture in any of the four orientations, true-colour or colour-mapped (the
// map then starts at entry 10), optionally run-length coded.
std::string BuildTga(const Rgba& picture, int bits, int descriptorOrientation, bool rle, bool mapped) {
  std::string header(18, '\0');
  // The image type is 1 for colour-mapped and 2 for true colour, with 8 added when run-length
  // coded.
  header[2] = static_cast<char>(mapped ? (rle ? 9 : 1) : (rle ? 10 : 2));
  PutLe(header, 12, static_cast<uint32_t>(picture.Width), 2);
  PutLe(header, 14, static_cast<uint32_t>(picture.Height), 2);
  header[16] = static_cast<char>(mapped ? 8 : bits);
  // Bits 0x20 and 0x10 say that rows run top-down and pixels right to left. The low four bits give
  // the number of alpha bits, which is 8 for 32-bit pixels.
  header[17] = static_cast<char>(descriptorOrientation | (bits == 32 ? 8 : 0));
  bool bottomUp = (descriptorOrientation & 0x20) == 0;
  bool rightToLeft = (descriptorOrientation & 0x10) != 0;
  std::vector<std::string> values;
  std::vector<std::string> entries;
  for (int row = 0; row < picture.Height; ++row) {
    // The loops run in file order and look up the matching picture position. In a bottom-up file
    // of 23 rows the first stored row is picture row 22. Whatever the orientation, a correct
    // decode therefore gives the same upright picture.
    int y = bottomUp ? picture.Height - 1 - row : row;
    for (int column = 0; column < picture.Width; ++column) {
      int x = rightToLeft ? picture.Width - 1 - column : column;
      const uint8_t* p = &picture.Pixels[(y * picture.Width + x) * 4];
      std::string v;
      if (bits == 16) {
        v = Le(((p[0] >> 3) << 10) | ((p[1] >> 3) << 5) | (p[2] >> 3), 2);
      } else {
        v = std::string{static_cast<char>(p[2]), static_cast<char>(p[1]), static_cast<char>(p[0])};
        if (bits == 32) v += static_cast<char>(p[3]);
      }
      if (mapped) {
        auto found = std::find(entries.begin(), entries.end(), v);
        // Colours get their map entries in the order they first appear. With 16-bit pixels,
        // colours that become equal after the cut to 5 bits share one entry.
        if (found == entries.end()) found = entries.insert(entries.end(), v);
        // The stored index is the entry's position plus the map's first index, 10. It has to fit
        // one byte, so the picture may have at most 246 colours; the mapped test picture has 40.
        v = std::string(1, static_cast<char>(10 + (found - entries.begin())));
      }
      values.push_back(v);
    }
  }
  std::string map;
  if (mapped) {
    // Marks a map as present, then gives its first index, its length and the bits per entry. Only
    // the entries from index 10 on are stored, so a decoder that ignored the first index would
    // show wrong colours.
    header[1] = 1;
    PutLe(header, 3, 10, 2);
    PutLe(header, 5, static_cast<uint32_t>(entries.size()), 2);
    header[7] = static_cast<char>(bits);
    for (const std::string& e : entries) map += e;
  }
  std::string body;
  if (!rle) {
    for (const std::string& v : values) body += v;
  } else {
    // Repeat packets for equal neighbours, raw packets otherwise, at most 128 each.
    size_t i = 0;
    while (i < values.size()) {
      size_t run = 1;
      while (i + run < values.size() && run < 128 && values[i + run] == values[i]) ++run;
      if (run > 1) {
        // The top bit marks a repeat packet and the low seven hold the count less one, so a run of
        // 128 is coded as 0xFF. Since the values carry no row ends, a packet may run on into the
        // next row.
        body += static_cast<char>(0x80 | (run - 1));
        body += values[i];
        i += run;
        continue;
      }
      size_t raw = 1;
      while (i + raw < values.size() && raw < 128 && values[i + raw] != values[i + raw - 1]) ++raw;
      // A raw packet grows until a value equals the one before it, and so takes in the first of an
      // equal pair: A B C C becomes one raw packet A B C and a second one for the last C.
      body += static_cast<char>(raw - 1);
      for (size_t k = 0; k < raw; ++k) body += values[i + k];
      i += raw;
    }
  }
  // The 26-byte footer: two zero offsets for absent extra areas, then the 16-character signature,
  // a dot and a zero. It follows the pixels, so the decoder must not take it for picture data.
  std::string footer = Le(0, 4) + Le(0, 4) + "TRUEVISION-XFILE" + std::string(".\0", 2);
  return header + map + body + footer;
}

TEST_F(ImageLoadTest, TgaInEveryOrientationDepthAndCoding) {
  Rgba picture = MagickDecode(Make("opaque-source.png", "-alpha off PNG32:"));
  // Stops the test if ImageMagick's decode failed; the loops below index the pixels without
  // further checks.
  ASSERT_EQ(picture.Width, SourceWidth);
  // A picture of 40 colours for the colour-mapped files.
  Rgba few = picture;
  for (int i = 0; i < SourceWidth * SourceHeight; ++i) {
    // Gives 40 values that change from pixel to pixel and from row to row. The largest is 39, so
    // index * 6 stays at or below 234 and the 40 colours are all distinct.
    int index = (i % SourceWidth * 3 + i / SourceWidth * 5) % 40;
    uint8_t colour[4] = {static_cast<uint8_t>(index * 6), static_cast<uint8_t>(255 - index * 6),
                         static_cast<uint8_t>(index * 3), 255};
    memcpy(&few.Pixels[i * 4], colour, 4);
  }
  for (bool mapped : {false, true}) {
    for (int bits : {16, 24, 32}) {
      for (int orientation : {0x00, 0x10, 0x20, 0x30}) {
        for (bool rle : {false, true}) {
          SCOPED_TRACE(std::to_string(bits) + " bits, orientation " + std::to_string(orientation) + (rle ? ", rle" : "") +
                       (mapped ? ", mapped" : ""));
          const Rgba& source = mapped ? few : picture;
          std::string bytes = BuildTga(source, bits, orientation, rle, mapped);
          std::string path = Dir + "/hand.tga";
          // The same path is rewritten for each of the 48 combinations, so MagickDecode has to run
          // without its remembered result.
          WriteWholeFile(path, bytes);
          RawImage image = {};
          ASSERT_EQ(DecodeBytes(bytes, &image), 0);
          if (bits == 16) {
            // ImageMagick reads the attribute bit as alpha; the colours are the 5-bit source.
            Rgba expected = source;
            for (size_t i = 0; i < expected.Pixels.size(); ++i) {
              // The expected colour is the source cut to 5 bits and widened again with rounding:
              // 200 becomes 25, then (25 * 255 + 15) / 31 = 206. ToRgba widens with the same
              // formula, so the tolerance can stay 0.
              expected.Pixels[i] = i % 4 == 3 ? 255 : static_cast<uint8_t>(((expected.Pixels[i] >> 3) * 255 + 15) / 31);
            }
            EXPECT_EQ(CompareRgba(ToRgba(image), expected, 0, false), "");
            // The top bit of a 16-bit pixel is reported as filler, not as a 1-bit alpha.
            EXPECT_EQ(image.Format.FillerMask, 0x8000u);
          } else {
            EXPECT_EQ(CompareRgba(ToRgba(image), source, 0, bits == 32), "");
            // ImageMagick agrees (coding aside, so once per layout and orientation).
            if (!rle) {
              EXPECT_EQ(CompareRgba(ToRgba(image), MagickDecode(path), 0, bits == 32), "");
            }
          }
          ReleaseRawImage(&image);
        }
      }
    }
  }
}

TEST_F(ImageLoadTest, RawBgraInBothDepths) {
  // The header is the tag, a word giving the depth of the channels, the width and the height, 16
  // bytes in all. The pixels follow without row padding, so two of them give a pitch of 8.
  std::string eight = "BGRA" + Le(0x08080808, 4) + Le(2, 4) + Le(1, 4) + std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  RawImage image = {};
  ASSERT_EQ(DecodeBytes(eight, &image), 0);
  EXPECT_EQ(image.Pitch, 8);
  EXPECT_EQ(image.Format.AlphaMask, 0xFF000000u);
  EXPECT_EQ(0, memcmp(image.Pixels, "\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  ReleaseRawImage(&image);
  // Sixteen bits per channel: the high byte of each stays.
  std::string sixteen = "BGRA" + Le(0x10101010, 4) + Le(1, 4) + Le(2, 4);
  // The samples are little-endian, so the second byte of each pair is the high one. Using two rows
  // also shows that the pitch shrinks along with the samples.
  sixteen += std::string("\x11\xA1\x22\xA2\x33\xA3\x44\xA4\x55\xB1\x66\xB2\x77\xB3\x88\xB4", 16);
  ASSERT_EQ(DecodeBytes(sixteen, &image), 0);
  EXPECT_EQ(0, memcmp(image.Pixels, "\xA1\xA2\xA3\xA4", 4));
  EXPECT_EQ(0, memcmp(image.Pixels + image.Pitch, "\xB1\xB2\xB3\xB4", 4));
  ReleaseRawImage(&image);
}

// A DDS header for a plain layout given as a four-character code number.
std::string BuildDds(int width, int height, uint32_t formatFlags, uint32_t fourCc, int bitCount, uint32_t flags,
                     uint32_t pitch, uint32_t mipCount, uint32_t caps, uint32_t caps2) {
  // Builds the tag and the 124 bytes after it, 128 in total, with the height before the width. The
  // format block starts at byte 76 and its code number lies at byte 84. The colour masks are left
  // 0.
  std::string h = "DDS " + Le(124, 4) + Le(flags, 4) + Le(static_cast<uint32_t>(height), 4) +
                  Le(static_cast<uint32_t>(width), 4) + Le(pitch, 4) + Le(0, 4) + Le(mipCount, 4) + std::string(44, '\0');
  h += Le(32, 4) + Le(formatFlags, 4) + Le(fourCc, 4) + Le(static_cast<uint32_t>(bitCount), 4) + std::string(16, '\0');
  h += Le(caps, 4) + Le(caps2, 4) + std::string(12, '\0');
  return h;
}

TEST_F(ImageLoadTest, DdsLayoutsMipLevelsAndCubeFaces) {
  // R5G6B5 by code number, 2 x 2, with the pitch from the header (6 bytes: padded rows).
  std::string dds = BuildDds(2, 2, 4, 23, 0, 0x1008, 6, 0, 0x1000, 0);
  // Two 2-byte pixels and two bytes of filler make up the 6-byte pitch. If the decoder worked out
  // the pitch from the width instead, the second row would start inside the "xx".
  dds += Le(0xF800, 2) + Le(0x07E0, 2) + "xx" + Le(0x001F, 2) + Le(0xFFFF, 2) + "yy";
  RawImage image = {};
  ASSERT_EQ(DecodeBytes(dds, &image), 0);
  EXPECT_EQ(image.Pitch, 6);
  EXPECT_EQ(image.Format.GreenBits, 6);
  Rgba rgba = ToRgba(image);
  // Red, green, blue and white at full strength: channels of 5 and 6 bits at their maximum all
  // widen to 255.
  const uint8_t expected[16] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
  EXPECT_EQ(0, memcmp(rgba.Pixels.data(), expected, 16));
  ReleaseRawImage(&image);

  // DXT1 with a mip chain (8 x 8: 32 + 8 + 8 bytes) and six cube faces.
  std::string cube = BuildDds(8, 8, 4, 0x31545844, 0, 0x21007, 0, 3, 0x401008, 0xFE00);
  std::string face;
  // The bytes of a face count up from 0 to 47, so a face copied from a wrong offset would not
  // compare equal. All six faces hold the same bytes.
  for (int i = 0; i < 48; ++i) face += static_cast<char>(i);
  for (int f = 0; f < 6; ++f) cube += face;
  ASSERT_EQ(DecodeBytes(cube, &image), 0);
  EXPECT_EQ(image.Format.PixelKind, PixelKind_Dxt1);
  EXPECT_EQ(image.Format.BitsPerPixel, 4);
  EXPECT_EQ(image.MipCount, 3);
  EXPECT_EQ(image.CubeFaces, 6);
  // Block-compressed images have no rows of pixels, so their pitch is reported as 0.
  EXPECT_EQ(image.Pitch, 0);
  EXPECT_EQ(0, memcmp(image.Pixels + 5 * 48, face.data(), 48));
  ReleaseRawImage(&image);
  // One byte short of the last face: refused.
  EXPECT_EQ(DecodeBytes(cube.substr(0, cube.size() - 1), &image), -1);
  // DXT5 levels hold whole 16-byte blocks down to the last (8 x 8: 64 + 16 + 16 bytes), so
  // the faces lie 96 bytes apart; a 6 x 5 face pads its blocks (4 + 1 + 1 blocks).
  const struct {
    int Size[2];
    int FaceBytes;
  } chains[] = {{{8, 8}, 96}, {{6, 6}, 96}, {{6, 5}, 96}, {{12, 12}, 144 + 64 + 16 + 16}};
  for (const auto& chain : chains) {
    SCOPED_TRACE(chain.FaceBytes);
    // A 12 x 12 face goes 12, 6, 3, 1 and takes 9 + 4 + 1 + 1 blocks of 16 bytes, 240 in all. The
    // 8 x 8, 6 x 6 and 6 x 5 faces have three levels of 4 + 1 + 1 blocks, 96 bytes.
    int levels = chain.FaceBytes == 96 ? 3 : 4;
    std::string cube5 = BuildDds(chain.Size[0], chain.Size[1], 4, 0x35545844, 0, 0x21007, 0, levels, 0x401008, 0xFE00);
    // Every block of face f: both alpha endpoints 'a' + f, all alpha indices 0, colour 0.
    for (int f = 0; f < 6; ++f) {
      std::string block(16, '\0');
      // With both endpoints equal, index 0 gives the endpoint itself, so all texels of face f have
      // the alpha 'a' + f. A face read from the wrong place would show a neighbour's letter.
      block[0] = block[1] = static_cast<char>('a' + f);
      for (int b = 0; b < chain.FaceBytes / 16; ++b) cube5 += block;
    }
    ASSERT_EQ(DecodeBytes(cube5, &image), 0);
    // The byte size reported for a compressed image covers one face with all its mip levels, not
    // the six faces together.
    EXPECT_EQ(RawImageByteSize(&image), chain.FaceBytes);
    ASSERT_EQ(ExpandToPlainForm(&image), 0);
    // The last face read from its own blocks: alpha 'f' from the first texel to the last.
    const uint8_t* lastFace = image.Pixels + static_cast<size_t>(image.Pitch) * image.Height * 5;
    EXPECT_EQ(lastFace[3], 'f');
    EXPECT_EQ(lastFace[static_cast<size_t>(image.Pitch) * image.Height - 1], 'f');
    ReleaseRawImage(&image);
    EXPECT_EQ(DecodeBytes(cube5.substr(0, cube5.size() - 1), &image), -1);
  }
  // Mip count without the complex cap: the top level only.
  std::string single = BuildDds(8, 8, 4, 0x35545844, 0, 0x21007, 0, 3, 0x1000, 0) + std::string(64, 'z');
  ASSERT_EQ(DecodeBytes(single, &image), 0);
  EXPECT_EQ(image.Format.PixelKind, PixelKind_Dxt5);
  EXPECT_EQ(image.MipCount, 0);
  EXPECT_EQ(image.CubeFaces, 0);
  ReleaseRawImage(&image);
}

// Sizes that are not a multiple of 4 pad the last blocks of each row and column; ImageMagick
// writes such files, with a mip chain unless told otherwise.
TEST_F(ImageLoadTest, DxtFilesOfAnySizeExpandLikeImageMagickDecodesThem) {
  // 37 x 23 needs 10 x 6 blocks, and the smaller files have sides below one block. The file names
  // include the options because Make reuses a file whose name it finds.
  const struct {
    const char* Name;
    const char* Arguments;
    int Width, Height;
  } files[] = {
      {"dxt1-37x23.dds", "-define dds:compression=dxt1 DDS:", 37, 23},
      {"dxt5-37x23.dds", "-define dds:compression=dxt5 DDS:", 37, 23},
      {"dxt5-37x23-top.dds", "-define dds:compression=dxt5 -define dds:mipmaps=0 DDS:", 37, 23},
      {"dxt1-5x3.dds", "-resize 5x3! -define dds:compression=dxt1 DDS:", 5, 3},
      {"dxt5-2x7.dds", "-resize 2x7! -define dds:compression=dxt5 DDS:", 2, 7},
      {"dxt5-1x1.dds", "-resize 1x1! -define dds:compression=dxt5 DDS:", 1, 1},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.Name);
    std::string path = Make(f.Name, f.Arguments);
    RawImage image = {};
    ASSERT_EQ(DecodeBytes(ReadWholeFile(path), &image), 0);
    EXPECT_EQ(image.Width, f.Width);
    EXPECT_EQ(image.Height, f.Height);
    // The decoder hands the blocks on still compressed; turning them into pixels is a separate
    // step, which ExpandToPlainForm does in place.
    EXPECT_NE(image.Format.PixelKind, PixelKind_Plain);
    ASSERT_EQ(ExpandToPlainForm(&image), 0);
    EXPECT_EQ(CompareRgba(ToRgba(image), MagickDecode(path), 4, true), "");
    ReleaseRawImage(&image);
  }
}

TEST_F(ImageLoadTest, DxtFilesExpandLikeImageMagickDecodesThem) {
  std::string dxt1 = Make("dxt1.dds", "-resize 36x24! -define dds:compression=dxt1 -define dds:mipmaps=0 DDS:");
  std::string dxt5 = Make("dxt5.dds", "-resize 36x24! -define dds:compression=dxt5 -define dds:mipmaps=0 DDS:");
  // DXT3 (ImageMagick writes only 1 and 5): the DXT5 file with explicit 4-bit alpha made
  // from its decoded alpha.
  std::string bytes5 = ReadWholeFile(dxt5);
  // A 128-byte header and 9 x 6 blocks of 16 bytes, 992 in all. The block offsets below hold only
  // for this exact layout, so the test stops if ImageMagick wrote anything else.
  ASSERT_EQ(bytes5.size(), 128u + 9 * 6 * 16);
  Rgba alpha5 = MagickDecode(dxt5);
  std::string bytes3 = bytes5;
  // Byte 84 of the file holds the four-character code. The colour half of a block is laid out
  // alike in both kinds, so after this only the alpha halves have to be rewritten.
  PutLe(bytes3, 84, 0x33545844, 4);
  for (int by = 0; by < 6; ++by) {
    for (int bx = 0; bx < 9; ++bx) {
      size_t block = 128 + (by * 9 + bx) * 16;
      for (int i = 0; i < 16; ++i) {
        // Texel i of a block lies at column bx * 4 + i % 4 and row by * 4 + i / 4 of the 36-wide
        // picture. Its alpha is cut to the top four bits, so 128 becomes 8.
        int a = alpha5.Pixels[((by * 4 + i / 4) * 36 + bx * 4 + i % 4) * 4 + 3] >> 4;
        uint8_t& byte = reinterpret_cast<uint8_t&>(bytes3[block + i / 2]);
        // Two texels share a byte, the even one in the low half and the odd one in the high half.
        // The other half is kept in each step, so the old DXT5 alpha is fully replaced once all 16
        // texels are done.
        byte = static_cast<uint8_t>((i & 1) ? (byte & 0x0F) | (a << 4) : (byte & 0xF0) | a);
      }
    }
  }
  std::string dxt3 = Dir + "/dxt3.dds";
  WriteWholeFile(dxt3, bytes3);
  const std::pair<std::string, int> files[] = {{dxt1, PixelKind_Dxt1}, {dxt3, PixelKind_Dxt3}, {dxt5, PixelKind_Dxt5}};
  for (const auto& [path, kind] : files) {
    SCOPED_TRACE(path);
    RawImage image = {};
    ASSERT_EQ(DecodeBytes(ReadWholeFile(path), &image), 0);
    EXPECT_EQ(image.Format.PixelKind, kind);
    ASSERT_EQ(ExpandToPlainForm(&image), 0);
    // Endpoint widening and interpolation round differently in the two decoders.
    EXPECT_EQ(CompareRgba(ToRgba(image), MagickDecode(path), 4, true), "");
    ReleaseRawImage(&image);
  }
}

// A JPEG of cyan, magenta, yellow, black rows (0 = no ink) written by libjpeg itself, in
// CMYK colour space: with Adobe's marker the inks are stored inverted, as Adobe does.
std::string WriteCmykJpeg(const std::string& inks, int width, int height, bool adobe) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr error;
  cinfo.err = jpeg_std_error(&error);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // The library allocates the output buffer and sets the pointer and the size; both are final only
  // after jpeg_finish_compress. The bytes are copied into the string before the buffer is freed.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_CMYK;
  // The defaults depend on in_color_space, so that has to be set before this call. The next call
  // chooses the colour space stored in the file, so that the inks are not turned into YCCK.
  jpeg_set_defaults(&cinfo);
  jpeg_set_colorspace(&cinfo, JCS_CMYK);
  // Has to follow jpeg_set_colorspace, which sets this flag itself for CMYK; set earlier, the
  // choice would be lost and both files would carry the marker.
  cinfo.write_Adobe_marker = adobe ? TRUE : FALSE;
  jpeg_set_quality(&cinfo, 95, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<unsigned char> row(static_cast<size_t>(width) * 4);
  for (int y = 0; y < height; ++y) {
    for (size_t i = 0; i < row.size(); ++i) {
      unsigned char ink = static_cast<unsigned char>(inks[static_cast<size_t>(y) * row.size() + i]);
      row[i] = adobe ? static_cast<unsigned char>(255 - ink) : ink;
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string bytes(reinterpret_cast<const char*>(buffer), size);
  free(buffer);
  return bytes;
}

// Print-ready JPEGs: YCCK as ImageMagick writes CMYK pictures, plain CMYK with and without
// Adobe's marker. Each decodes to RGB as ImageMagick converts the same file to sRGB; the one
// without the marker (which ImageMagick takes as inverted too) shows the same picture as its
// twin with the marker.
TEST_F(ImageLoadTest, CmykAndYcckJpegsDecodeToRgb) {
  std::string ycck = Make("ycck.jpg", "-alpha off -colorspace CMYK -quality 95 JPEG:");
  // Reads the four inks of each pixel straight from standard output, so both hand-written files
  // start from the same values. The length check below catches a failed run.
  std::string inks = RunCommand(std::string(Magick) + " '" + Dir + "/source.pam' -alpha off -colorspace CMYK -depth 8 cmyk:-");
  ASSERT_EQ(inks.size(), static_cast<size_t>(SourceWidth) * SourceHeight * 4);
  std::string adobe = Dir + "/cmyk-adobe.jpg", plain = Dir + "/cmyk-plain.jpg";
  WriteWholeFile(adobe, WriteCmykJpeg(inks, SourceWidth, SourceHeight, true));
  WriteWholeFile(plain, WriteCmykJpeg(inks, SourceWidth, SourceHeight, false));
  // The conversion to sRGB is asked for explicitly, since the raw pixels would otherwise still be
  // inks. The size is filled in by hand; if the command fails the pixels come up short and the
  // comparison reports it.
  auto sRgb = [](const std::string& path) {
    Rgba out;
    out.Width = SourceWidth;
    out.Height = SourceHeight;
    std::string bytes = RunCommand(std::string(Magick) + " '" + path + "' -colorspace sRGB -depth 8 rgba:- 2>/dev/null");
    out.Pixels.assign(bytes.begin(), bytes.end());
    return out;
  };
  // The file without the marker is measured against the conversion of its twin with the marker,
  // with a wider tolerance of 4.
  const struct {
    std::string Path;
    Rgba Reference;
    int Tolerance;
  } cases[] = {{ycck, sRgb(ycck), 2}, {adobe, sRgb(adobe), 2}, {plain, sRgb(adobe), 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    RawImage image = {};
    ASSERT_EQ(DecodeBytes(ReadWholeFile(c.Path), &image), 0) << ImageRefusalReason();
    EXPECT_EQ(image.Format.BitsPerPixel, 24);
    EXPECT_EQ(CompareRgba(ToRgba(image), c.Reference, c.Tolerance, false), "");
    ReleaseRawImage(&image);
  }
}

TEST_F(ImageLoadTest, MirrorPremultiplyAndDibOnLoad) {
  std::string path = Make("load-options.png", "-define png:color-type=6 PNG:");
  std::string bytes = ReadWholeFile(path);
  Rgba plain = MagickDecode(path);
  RawImage image = {};

  // The 1 before the image pointer asks for a mirrored result. The loop below expects column x to
  // hold what was in column 36 - x, in all four channels and with the rows in their old order.
  ASSERT_EQ(LoadRawImage(nullptr, nullptr, bytes.data(), bytes.size(), 1, 0, 1, &image, nullptr), 0);
  Rgba mirrored = ToRgba(image);
  ReleaseRawImage(&image);
  for (int y = 0; y < SourceHeight; ++y) {
    for (int x = 0; x < SourceWidth; ++x) {
      ASSERT_EQ(0, memcmp(&mirrored.Pixels[(y * SourceWidth + x) * 4], &plain.Pixels[(y * SourceWidth + SourceWidth - 1 - x) * 4], 4));
    }
  }

  // Premultiplied: colour times alpha / 255, truncated, worked out for four pixels that
  // ImageMagick writes from their values: 130 x 200 / 255 = 101.96 and 200 x 200 / 255 =
  // 156.86 become 101 and 156; 1 x 128 / 255 = 0.50 becomes 0, 128 x 128 / 255 = 64.25 64.
  std::string four = Dir + "/premultiply.png";
  // Feeds a written-out pixel list to ImageMagick, so the file holds exactly these four values,
  // the fully transparent one included.
  RunCommand(std::string("printf '# ImageMagick pixel enumeration: 4,1,255,srgba\\n0,0: (130,200,255,200)\\n") +
             "1,0: (255,1,128,128)\\n2,0: (77,77,77,0)\\n3,0: (255,255,255,255)\\n' | " + Magick + " txt:- PNG32:'" +
             four + "' 2>/dev/null");
  std::string fourBytes = ReadWholeFile(four);
  ASSERT_FALSE(fourBytes.empty());
  SetPremultiplyOnLoad(1);
  ASSERT_EQ(LoadRawImage(nullptr, nullptr, fourBytes.data(), fourBytes.size(), 1, 0, 0, &image, nullptr), 0);
  Rgba premultiplied = ToRgba(image);
  ReleaseRawImage(&image);
  // In the third pixel the colour 77 is lost because its alpha is 0, and the fourth is opaque and
  // stays as it was.
  EXPECT_EQ(premultiplied.Pixels,
            (std::vector<uint8_t>{101, 156, 200, 200, 128, 0, 64, 128, 0, 0, 0, 0, 255, 255, 255, 255}));
  // Without alpha, the transparent colour becomes see-through instead.
  std::string opaque = ReadWholeFile(Make("load-options.bmp", "-alpha off BMP3:"));
  // Chooses black as the transparent colour for pictures without alpha. The BMP's first pixel is
  // black and turns to zeros in all four bytes. Its neighbour has red 7, so it does not match and
  // gets alpha 255.
  SetPremultiplyKeySettings(1, 0x000000);
  ASSERT_EQ(LoadRawImage(nullptr, nullptr, opaque.data(), opaque.size(), 1, 0, 0, &image, nullptr), 0);
  EXPECT_EQ(image.Format.AlphaMask, 0xFF000000u);
  EXPECT_EQ(0u, image.Pixels[0] | image.Pixels[1] | image.Pixels[2] | image.Pixels[3]);  // (0, 0) is black
  EXPECT_EQ(image.Pixels[4 + 3], 255);
  ReleaseRawImage(&image);
  // Premultiplying is process-wide, so it is switched off before the next loads.
  SetPremultiplyOnLoad(0);

  // DIB: 24-bit top-down rows padded to 4 bytes; an 8-bit image keeps its palette.
  DibImage dib = {};
  // With the DIB flag set the result goes to the last parameter, and the plain image pointer may
  // be null.
  ASSERT_EQ(LoadRawImage(nullptr, nullptr, bytes.data(), bytes.size(), 1, 1, 0, nullptr, &dib), 0);
  // A 40-byte info header plus one 4-byte colour entry. The height lies 8 bytes in and is
  // negative, the mark of a top-down DIB.
  EXPECT_EQ(dib.InfoSize, 44);
  EXPECT_EQ(static_cast<int32_t>(Le32At(std::string(reinterpret_cast<char*>(dib.Info), 44), 8)), -SourceHeight);
  EXPECT_EQ(dib.Pitch, (SourceWidth * 3 + 3) & ~3);
  // Checks the far corner, since an error in the pitch or the row order would show there: the
  // pixel starts at 22 * 112 + 36 * 3 = 2572. DIB pixels are stored blue first, so the channels
  // are compared crosswise.
  const uint8_t* last = dib.Pixels + (SourceHeight - 1) * dib.Pitch + (SourceWidth - 1) * 3;
  const uint8_t* expected = &plain.Pixels[((SourceHeight - 1) * SourceWidth + SourceWidth - 1) * 4];
  EXPECT_EQ(last[0], expected[2]);
  EXPECT_EQ(last[1], expected[1]);
  EXPECT_EQ(last[2], expected[0]);
  ReleaseDibImage(&dib);
  std::string paletted = ReadWholeFile(Make("load-options-8.bmp", "-alpha off -colors 30 -compress None BMP3:"));
  ASSERT_EQ(LoadRawImage(nullptr, nullptr, paletted.data(), paletted.size(), 1, 1, 0, nullptr, &dib), 0);
  // The full palette of 256 four-byte entries is kept, although the file has at most 30 colours.
  // Byte 14 of the header is the low byte of the bit count.
  EXPECT_EQ(dib.InfoSize, 44 + 1024);
  EXPECT_EQ(dib.Info[14], 8);
  ReleaseDibImage(&dib);
}

// ---------------------------------------------------------------- Bad input

TEST_F(ImageLoadTest, TruncatedFilesAreRefused) {
  // One or two files of each decoder and coding.
  const std::vector<std::string> names = {"g4.png", "p2.png", "rgba16.png", "interlaced.png", "b1.bmp", "b4.bmp",
                                          "rle8.bmp", "b565.bmp", "b24.bmp", "t2.tga", "t10.tga", "t9.tga",
                                          "plain32.dds", "color.jpg", "progressive.jpg"};
  PrepareCorpus(names, false);
  // The count of tracked allocations has to be the same at the end, which shows that refused files
  // leave no buffers behind.
  int before = GetTrackedAllocCount();
  for (const CorpusCase& c : Corpus) {
    if (std::find(names.begin(), names.end(), c.Name) == names.end()) continue;
    SCOPED_TRACE(c.Name);
    std::string bytes = ReadWholeFile(Dir + "/" + c.Name);
    ASSERT_FALSE(bytes.empty());
    // The fixed cuts fall in or near the headers and the others within the data. Taking 40 bytes
    // off the end goes deeper than a PNG's 12-byte closing chunk or a 26-byte TGA footer. For a
    // file under 40 bytes the subtraction wraps to a huge number, which the next line skips.
    for (size_t cut : {size_t(1), size_t(8), size_t(17), size_t(60), bytes.size() / 3, bytes.size() / 2, bytes.size() - 40}) {
      if (cut >= bytes.size()) continue;
      RawImage image = {};
      int result = DecodeBytes(bytes.substr(0, cut), &image);
      EXPECT_EQ(result, -1) << "cut at " << cut << " of " << bytes.size();
      // If a cut file is accepted by mistake, its image is still released, so the allocation count
      // does not fail as well and hide the real cause.
      if (result == 0) ReleaseRawImage(&image);
    }
  }
  EXPECT_EQ(GetTrackedAllocCount(), before);
}

TEST_F(ImageLoadTest, MalformedHeadersAndRunsAreRefused) {
  std::string table(16 * 4, '\0');
  std::string palette256(256 * 4, '\0');
  std::string tgaMapped(18, '\0');
  tgaMapped[1] = 1;
  tgaMapped[2] = 1;
  PutLe(tgaMapped, 3, 200, 2);  // first entry 200 + 100 entries passes 256
  PutLe(tgaMapped, 5, 100, 2);
  tgaMapped[7] = 24;
  PutLe(tgaMapped, 12, 2, 2);
  PutLe(tgaMapped, 14, 2, 2);
  tgaMapped[16] = 8;
  // The 900 bytes would cover even a map read up to entry 300, and 4 more serve as pixels. The
  // file can thus be refused only for its index range, not for missing data.
  tgaMapped += std::string(300 * 3 + 4, '\x01');
  // Builds a header without an ID field or a colour map. The x origin is a parameter because a
  // non-zero one is itself a case for refusal.
  auto tga = [](int type, int width, int height, int bits, int xOrigin, const std::string& body) {
    std::string h(18, '\0');
    h[2] = static_cast<char>(type);
    PutLe(h, 8, static_cast<uint32_t>(xOrigin), 2);
    PutLe(h, 12, static_cast<uint32_t>(width), 2);
    PutLe(h, 14, static_cast<uint32_t>(height), 2);
    h[16] = static_cast<char>(bits);
    return h + body;
  };
  struct Bad {
    const char* What;
    std::string Bytes;
  };
  // Each entry breaks one rule in a small file. The RLE8 run, for example, writes 5 pixels into a
  // row of 4; the TGA packet 0x82 stands for 3 pixels in a picture of 2; and the raw packet 0x03
  // promises 4 pixels of 3 bytes but only 6 bytes follow.
  const Bad cases[] = {
      {"BMP size product overflows", BuildBmp(0x7FFFFFFF, 0x7FFFFFFF, 24, 0, "", std::string(64, '\0'))},
      {"BMP height of INT_MIN", BuildBmp(4, INT32_MIN, 24, 0, "", std::string(64, '\0'))},
      {"BMP pixel offset past the end", [] {
         // The pixel offset at byte 10 is changed after the file is built, since BuildBmp works
         // out a correct one.
         std::string b = BuildBmp(1, 1, 24, 0, "", std::string(4, '\0'));
         PutLe(b, 10, 0x7FFFFFF0, 4);
         return b;
       }()},
      {"RLE8 run past the row", BuildBmp(4, 2, 8, 1, palette256, std::string("\x05\x01\x00\x01", 4))},
      {"RLE8 run past the image", BuildBmp(4, 1, 8, 1, palette256, std::string("\x04\x01\x00\x00\x04\x01\x00\x01", 8))},
      {"RLE8 literal past the data", BuildBmp(8, 1, 8, 1, palette256, std::string("\x00\x06\x01\x02", 4))},
      {"RLE8 delta past the image", BuildBmp(4, 2, 8, 1, palette256, std::string("\x00\x02\x01\x05\x00\x01", 6))},
      {"RLE8 without an end", BuildBmp(4, 1, 8, 1, palette256, std::string("\x04\x01", 2))},
      {"RLE4 literal past the padded row", BuildBmp(3, 1, 4, 2, table, std::string("\x00\x09\x12\x34\x56\x78\x90\x00\x00\x01", 10))},
      {"RLE4 with 8-bit pixels", BuildBmp(4, 1, 8, 2, palette256, std::string("\x04\x11\x00\x01", 4))},
      {"BMP of 2 bits", BuildBmp(4, 1, 2, 0, std::string(16, '\0'), std::string(4, '\0'))},
      {"BMP bit fields of 24 bits", BuildBmp(1, 1, 24, 3, std::string(12, '\0'), std::string(4, '\0'))},
      {"TGA colour map past 256 entries", tgaMapped},
      {"TGA x origin", tga(2, 1, 1, 24, 1, "abc")},
      {"TGA wider than 8192", tga(2, 8193, 1, 24, 0, std::string(8193 * 3, '\0'))},
      {"TGA gray", tga(3, 1, 1, 8, 0, "a")},
      {"TGA 8-bit true colour", tga(2, 1, 1, 8, 0, "a")},
      {"TGA RLE packet past the image", tga(10, 2, 1, 24, 0, std::string("\x82xyz", 4))},
      {"TGA RLE raw packet past the data", tga(10, 4, 1, 24, 0, std::string("\x03xyzxyz", 7))},
      {"DDS larger than the file", BuildDds(64, 64, 0x41, 0, 32, 0x1007, 0, 0, 0x1000, 0) + std::string(100, '\0')},
      {"DDS mip count beyond any size", BuildDds(4, 4, 4, 0x31545844, 0, 0x21007, 0, 0x7FFFFFFF, 0x401008, 0) + std::string(4096, '\0')},
      {"DDS pitch shorter than a row", BuildDds(4, 1, 0x40, 0, 32, 0x100F, 8, 0, 0x1000, 0) + std::string(64, '\0')},
      {"DDS header size past the file", [] {
         std::string d = BuildDds(1, 1, 0x41, 0, 32, 0x1007, 0, 0, 0x1000, 0) + std::string(4, '\0');
         // The header size lies at byte 4, right after the tag. Adding it to the tag's 4 bytes
         // would overflow a signed 32-bit sum.
         PutLe(d, 4, 0x7FFFFFFF, 4);
         return d;
       }()},
      {"DDS size product overflows", BuildDds(0x7FFFFFFF, 0x7FFFFFFF, 0x41, 0, 32, 0x1007, 0, 0, 0x1000, 0)},
      {"DDS unknown four-character code", BuildDds(4, 4, 4, 0x30315844, 0, 0x1007, 0, 0, 0x1000, 0) + std::string(64, '\0')},
      {"raw BGRA size product overflows", "BGRA" + Le(0x08080808, 4) + Le(0x7FFFFFFF, 4) + Le(0x7FFFFFFF, 4)},
      {"raw BGRA unknown depth", "BGRA" + Le(0x08080800, 4) + Le(1, 4) + Le(1, 4) + "abcd"},
      {"raw BGRA negative width", "BGRA" + Le(0x08080808, 4) + Le(0xFFFFFFFF, 4) + Le(1, 4) + "abcd"},
      {"JPEG of no data after the marker", std::string("\xFF\xD8", 2)},
      {"JPEG of garbage", std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00garbage garbage garbage", 29)},
      {"PNG signature alone", std::string("\x89PNG\r\n\x1A\n", 8)},
      {"empty", ""},
  };
  int before = GetTrackedAllocCount();
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.What);
    RawImage image = {};
    int result = DecodeBytes(c.Bytes, &image);
    EXPECT_EQ(result, -1);
    if (result == 0) ReleaseRawImage(&image);
  }
  EXPECT_EQ(GetTrackedAllocCount(), before);
}

TEST_F(ImageLoadTest, LibraryErrorsComeBackAsFailures) {
  // A PNG with a broken checksum, one whose size is larger than the cap, and a JPEG whose
  // entropy data is cut: each returns -1 to the caller instead of ending the process.
  std::string png = ReadWholeFile(Make("rgb8.png", "-alpha off -define png:color-type=2 PNG:"));
  ASSERT_GT(png.size(), 40u);
  std::string badCrc = png;
  // The header chunk's checksum starts at byte 29: 8 bytes of signature, 4 of length, 4 of type
  // and 13 of data come before it.
  badCrc[29] ^= 0x55;
  // 16384 x 16384 RGB: past the size cap, with a valid header checksum.
  std::string huge = png;
  // Width and height are stored highest byte first at bytes 16 to 23; 0x4000 is 16384. At 3 bytes
  // per pixel the picture would take 805,306,368 bytes.
  const char size[8] = {0, 0, 0x40, 0, 0, 0, 0x40, 0};
  memcpy(&huge[16], size, 8);
  // A PNG checksum covers the chunk's type and data but not its length, here 4 + 13 = 17 bytes
  // from byte 12. With a matching checksum the file gets past that test, and the size is what gets
  // it refused.
  uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(&huge[12]), 17));
  for (int i = 0; i < 4; ++i) huge[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
  std::string jpeg = ReadWholeFile(Make("color.jpg", "-alpha off -quality 90 JPEG:"));
  for (const std::string& bytes : {badCrc, huge, jpeg.substr(0, jpeg.size() / 2)}) {
    RawImage image = {};
    EXPECT_EQ(DecodeBytes(bytes, &image), -1);
    EXPECT_EQ(image.Pixels, nullptr);
  }
}

// The libraries' warnings about files they still decode go to the log, one line each, and
// nothing to stderr.
TEST_F(ImageLoadTest, LibraryWarningsGoToTheLog) {
  std::string jpeg = ReadWholeFile(Make("color.jpg", "-alpha off -quality 90 JPEG:"));
  ASSERT_GT(jpeg.size(), 2u);
  // The last two bytes of a JPEG are its end marker, so the two letters land just before it, after
  // the picture data. This is the "2 extraneous bytes" the warning counts.
  std::string junkBeforeEnd = jpeg.substr(0, jpeg.size() - 2) + "xy" + jpeg.substr(jpeg.size() - 2);
  std::string png = ReadWholeFile(Make("rgb8.png", "-alpha off -define png:color-type=2 PNG:"));
  ASSERT_GT(png.size(), 33u);
  // A text chunk with a wrong checksum after the header: an ancillary chunk the library drops.
  static const char chunk[] = "\0\0\0\x05tEXtab\0cd\x12\x34\x56\x78";
  // The length is given because the chunk contains zero bytes, at which a plain C string would
  // stop. The array's own closing zero is left off.
  std::string text(chunk, sizeof(chunk) - 1);
  // The signature takes 8 bytes and the header chunk 25, so byte 33 is the first place where
  // another chunk may stand.
  std::string badText = png.substr(0, 33) + text + png.substr(33);
  const struct {
    const char* What;
    std::string Bytes;
    const char* Line;
  } cases[] = {
      {"JPEG with bytes before its end marker", junkBeforeEnd, "libjpeg: Corrupt JPEG data: 2 extraneous bytes"},
      {"PNG with a damaged text chunk", badText, "libpng: tEXt: CRC error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    // The log is shared by the whole suite, so only what is added after this point is looked at.
    size_t before = ReadWholeFile(GetLogFilePath()).size();
    RawImage image = {};
    // Both libraries print warnings to stderr by default. The capture shows that nothing gets
    // there while the file is decoded.
    testing::internal::CaptureStderr();
    int result = DecodeBytes(c.Bytes, &image);
    std::string noise = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, 0);
    ReleaseRawImage(&image);
    EXPECT_EQ(noise, "");
    std::string added = ReadWholeFile(GetLogFilePath()).substr(before);
    size_t at = added.find(c.Line);
    EXPECT_NE(at, std::string::npos) << added;
    // The match begins with the library's name, so the search goes on one character later. Another
    // "lib" would mean a second line from the library.
    EXPECT_EQ(added.find("lib", at + 1), std::string::npos) << "one line: " << added;
  }
}

TEST_F(ImageLoadTest, RefusalsSayWhyInTheLogOncePerFile) {
  std::string palette256(256 * 4, '\0');
  auto tga = [](int type, int width, int height, int bits, const std::string& body) {
    std::string h(18, '\0');
    h[2] = static_cast<char>(type);
    PutLe(h, 12, static_cast<uint32_t>(width), 2);
    PutLe(h, 14, static_cast<uint32_t>(height), 2);
    h[16] = static_cast<char>(bits);
    return h + body;
  };
  // The 1000 bytes hold more than the map of 100 three-byte entries and the 4 pixels, so the
  // reason logged is the index range and not missing data.
  std::string tgaMapped = tga(1, 2, 2, 8, std::string(1000, '\x01'));
  tgaMapped[1] = 1;
  PutLe(tgaMapped, 3, 200, 2);  // first entry 200 + 100 entries passes 256
  PutLe(tgaMapped, 5, 100, 2);
  tgaMapped[7] = 24;
  std::string png = ReadWholeFile(Make("rgb8.png", "-alpha off -define png:color-type=2 PNG:"));
  ASSERT_GT(png.size(), 40u);
  // Changes the first checksum byte, so it cannot match any longer, while the header fields
  // themselves stay valid.
  png[29] ^= 0x55;  // the header's checksum
  struct Case {
    const char* What;
    std::string Bytes;
    const char* Reason;
  } cases[] = {
      {"BMP height of INT_MIN", BuildBmp(4, INT32_MIN, 24, 0, "", std::string(64, '\0')), "bad BMP header"},
      {"BMP of 2 bits", BuildBmp(4, 1, 2, 0, std::string(16, '\0'), std::string(4, '\0')), "bad BMP bit count"},
      {"BMP pixel offset past the end", [] {
         std::string b = BuildBmp(1, 1, 24, 0, "", std::string(4, '\0'));
         PutLe(b, 10, 0x7FFFFFF0, 4);
         return b;
       }(), "BMP data offset past the end"},
      {"BMP rows cut short", BuildBmp(4, 4, 24, 0, "", std::string(20, '\0')), "truncated BMP data"},
      {"RLE8 run past the row", BuildBmp(4, 2, 8, 1, palette256, std::string("\x05\x01\x00\x01", 4)),
       "bad BMP RLE data"},
      {"BMP bit fields of 24 bits", BuildBmp(1, 1, 24, 3, std::string(12, '\0'), std::string(4, '\0')),
       "unsupported BMP compression"},
      {"TGA wider than 8192", tga(2, 8193, 1, 24, std::string(8193 * 3, '\0')), "bad TGA size"},
      {"TGA 8-bit true colour", tga(2, 1, 1, 8, "a"), "bad TGA pixel depth"},
      {"TGA colour map past 256 entries", tgaMapped, "bad TGA colour map"},
      {"TGA pixels cut short", tga(2, 4, 4, 24, std::string(20, '\0')), "truncated TGA data"},
      {"TGA RLE packet past the image", tga(10, 2, 1, 24, std::string("\x82xyz", 4)), "bad TGA RLE data"},
      {"DDS larger than the file", BuildDds(64, 64, 0x41, 0, 32, 0x1007, 0, 0, 0x1000, 0) + std::string(100, '\0'),
       "truncated DDS data"},
      {"DDS mip count beyond any size",
       BuildDds(4, 4, 4, 0x31545844, 0, 0x21007, 0, 0x7FFFFFFF, 0x401008, 0) + std::string(4096, '\0'),
       "bad DDS mip count"},
      {"DDS unknown four-character code",
       BuildDds(4, 4, 4, 0x30315844, 0, 0x1007, 0, 0, 0x1000, 0) + std::string(64, '\0'), "unsupported DDS pixel format"},
      {"raw BGRA unknown depth", "BGRA" + Le(0x08080800, 4) + Le(1, 4) + Le(1, 4) + "abcd", "bad BGRA header"},
      {"raw BGRA cut short", "BGRA" + Le(0x08080808, 4) + Le(2, 4) + Le(1, 4) + "abcd", "truncated BGRA data"},
      {"PNG with a broken checksum", png, "CRC error"},
      {"not an image", "hello, world", "unknown image format"},
  };
  const char prefix[] = "画像データを読み込めませんでした";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    std::string before = ReadWholeFile(GetLogFilePath());
    RawImage image = {};
    ASSERT_EQ(DecodeBytes(c.Bytes, &image), -1);
    std::string added = ReadWholeFile(GetLogFilePath()).substr(before.size());
    size_t at = added.find(prefix);
    ASSERT_NE(at, std::string::npos) << added;
    // A file passes through several decoders before it is given up; the search from just after the
    // first match makes sure that they do not each write a line.
    EXPECT_EQ(added.find(prefix, at + 1), std::string::npos) << "more than one line: " << added;
    // Cuts out the single line, so the reason has to stand on the same line as the message and not
    // merely somewhere in the new text.
    std::string line = added.substr(at, added.find('\n', at) - at);
    EXPECT_NE(line.find(c.Reason), std::string::npos) << line;
  }
}

// ---------------------------------------------------------------- The chain and the settings

int AcceptEverything(StreamData*, RawImage* out) { return CreateArgb8Image(1, 1, out); }
// Distinct functions (own data each), so that no two share an address.
template <int N>
int Refuse(StreamData*, RawImage*) {
  static volatile int tag = N;
  // The tags in use are 0 to 9, so the result is -1 and the data goes on to the next decoder.
  return tag < 0 ? 0 : -1;
}

TEST_F(ImageLoadTest, ApplicationDecodersComeFirstAndSlotsAreBounded) {
  std::string bmp = ReadWholeFile(Make("b24.bmp", "-alpha off BMP3:"));
  ASSERT_EQ(AddImageDecoder(AcceptEverything), 0);
  // The same function cannot be registered twice, which leaves removal by address unambiguous.
  EXPECT_EQ(AddImageDecoder(AcceptEverything), -1);
  RawImage image = {};
  ASSERT_EQ(DecodeBytes(bmp, &image), 0);
  EXPECT_EQ(image.Width, 1);  // the BMP decoder never ran
  ReleaseRawImage(&image);
  // A settings snapshot taken before the decoder went away still has it.
  ImageLoadSettings snapshot;
  GetImageLoadSettings(&snapshot);
  EXPECT_EQ(RemoveImageDecoder(AcceptEverything), 0);
  EXPECT_EQ(RemoveImageDecoder(AcceptEverything), -1);
  // The snapshot holds its own list of decoders. A load that was given one is not affected by
  // decoders added or removed later, as the next load with the current settings shows by giving 37
  // again.
  ASSERT_EQ(LoadRawImage(&snapshot, nullptr, bmp.data(), bmp.size(), 1, 0, 0, &image, nullptr), 0);
  EXPECT_EQ(image.Width, 1);
  ReleaseRawImage(&image);
  ASSERT_EQ(DecodeBytes(bmp, &image), 0);
  EXPECT_EQ(image.Width, SourceWidth);
  ReleaseRawImage(&image);

  // Ten slots; a refusing decoder passes the data on.
  ImageDecoder decoders[] = {Refuse<0>, Refuse<1>, Refuse<2>, Refuse<3>, Refuse<4>,
                             Refuse<5>, Refuse<6>, Refuse<7>, Refuse<8>, Refuse<9>};
  for (ImageDecoder d : decoders) EXPECT_EQ(AddImageDecoder(d), 0);
  // The ten refusing decoders fill the slots, so the eleventh is turned away. The load that
  // follows passes all ten refusals and still reaches the BMP decoder.
  EXPECT_EQ(AddImageDecoder(AcceptEverything), -1);
  ASSERT_EQ(DecodeBytes(bmp, &image), 0);
  EXPECT_EQ(image.Width, SourceWidth);
  ReleaseRawImage(&image);
  // Empties the slots again, since the list is process-wide and other tests add or depend on it.
  for (ImageDecoder d : decoders) EXPECT_EQ(RemoveImageDecoder(d), 0);
}

// A stream of any kind is decoded from its first byte, wherever it was left: a PNG over a
// memory block and a JPEG through the file layer give what ImageMagick decodes; data no
// decoder knows fail with one log line.
TEST_F(ImageLoadTest, StreamsAreDecodedFromTheirStart) {
  std::string png = Make("stream.png", "-alpha on PNG32:");
  std::string bytes = ReadWholeFile(png);
  void* memory = OpenMemoryStream(bytes.data(), bytes.size());
  ASSERT_NE(nullptr, memory);
  // The stream pairs a table of functions with a handle, so the decoder works the same over memory
  // and files. It does not close the handle; the test does that afterwards.
  StreamData stream = {MemoryStreamFunctions, memory};
  MemoryStreamFunctions.Seek(memory, 40, 0);  // left part way in
  RawImage image = {};
  ASSERT_EQ(0, DecodeImageStream(nullptr, &stream, &image));
  EXPECT_EQ("", CompareRgba(ToRgba(image), MagickDecode(png), 0, true));
  ReleaseRawImage(&image);
  CloseMemoryStream(memory);

  std::string jpeg = Make("stream.jpg", "-quality 95 JPEG:");
  DataFileId id = OpenDataFile(jpeg.c_str());
  ASSERT_NE(0u, id);
  StreamData file = {FileStreamFunctions, FileIdToStreamHandle(id)};
  ImageLoadSettings settings;
  GetImageLoadSettings(&settings);
  ASSERT_EQ(0, DecodeImageStream(&settings, &file, &image));
  // JPEG is lossy and the two decoders may round differently, hence the tolerance of 2. It has no
  // alpha to compare.
  EXPECT_EQ("", CompareRgba(ToRgba(image), MagickDecode(jpeg), 2, false));
  ReleaseRawImage(&image);
  CloseDataFile(id);

  const std::string garbage(300, 'q');
  memory = OpenMemoryStream(garbage.data(), garbage.size());
  stream = {MemoryStreamFunctions, memory};
  std::string before = ReadWholeFile(GetLogFilePath());
  EXPECT_EQ(-1, DecodeImageStream(nullptr, &stream, &image));
  EXPECT_EQ(nullptr, image.Pixels);
  // The search starts at the old end of the log, so messages from earlier tests do not count.
  EXPECT_NE(std::string::npos, ReadWholeFile(GetLogFilePath()).find("画像データを読み込めませんでした", before.size()));
  // A missing stream or a missing output is refused with -1 like bad data.
  EXPECT_EQ(-1, DecodeImageStream(nullptr, nullptr, &image));
  EXPECT_EQ(-1, DecodeImageStream(nullptr, &stream, nullptr));
  CloseMemoryStream(memory);
}

TEST_F(ImageLoadTest, DataStartingWithBmIsOfferedToTheOtherDecoders) {
  // A TGA whose ID length and colour-map type bytes spell "BM".
  std::string bytes(18, '\0');
  // Read as a TGA, 'B' announces an ID field of 66 bytes and 'M' is a colour-map type byte of 77.
  // The file is a 1 x 1 true-colour picture of 24 bits, so the 66 zero bytes have to be skipped to
  // reach its only pixel.
  bytes[0] = 'B';
  bytes[1] = 'M';
  bytes[2] = 2;
  PutLe(bytes, 12, 1, 2);
  PutLe(bytes, 14, 1, 2);
  bytes[16] = 24;
  bytes[17] = 0x20;
  bytes += std::string(66, '\0') + "\x10\x20\x30";
  RawImage image = {};
  ASSERT_EQ(DecodeBytes(bytes, &image), 0);
  EXPECT_EQ(image.Format.BitsPerPixel, 24);
  EXPECT_EQ(0, memcmp(image.Pixels, "\x10\x20\x30", 3));
  ReleaseRawImage(&image);
}

TEST_F(ImageLoadTest, AlphaCompanionRule) {
  struct Name {
    const char* In;
    const char* Out;
  };
  // The suffix goes before the last dot of the file name and is appended where there is none. In
  // "a.b/c.d.jpg" neither the dot in the folder nor the first one in the name counts.
  const Name names[] = {
      {"Sound/back.png", "Sound/back_a.png"},
      {"noext", "noext_a"},
      {"a.b/c.d.jpg", "a.b/c.d_a.jpg"},
      {"\x95\x5C.bmp", "\x95\x5C_a.bmp"},  // a double-byte character whose second byte is '\'
  };
  for (const Name& n : names) {
    char out[64];
    ASSERT_EQ(MakeAlphaFileName(out, n.In), 0);
    EXPECT_STREQ(out, n.Out);
  }

  std::string title = Make("title.bmp", "-alpha off BMP3:");
  RawImage colour = {}, alpha = {};
  // The result 1 means that the colour image was loaded without an alpha companion. The check has
  // to come before title_a.bmp is made below, since the same call then returns 0.
  EXPECT_EQ(LoadRawImagePair(nullptr, title.c_str(), nullptr, 0, 0, nullptr, 0, 0, 0, &colour, &alpha), 1);
  EXPECT_EQ(colour.Width, SourceWidth);
  EXPECT_EQ(alpha.Pixels, nullptr);
  ReleaseRawImage(&colour);
  Make("title_a.bmp", "-alpha off -colorspace Gray BMP3:");
  EXPECT_EQ(LoadRawImagePair(nullptr, title.c_str(), nullptr, 0, 0, nullptr, 0, 0, 0, &colour, &alpha), 0);
  EXPECT_EQ(alpha.Width, SourceWidth);
  ReleaseRawImage(&colour);
  ReleaseRawImage(&alpha);
  // Alpha from memory; any other alpha source kind means none.
  std::string alphaBytes = ReadWholeFile(Dir + "/title_a.bmp");
  EXPECT_EQ(LoadRawImagePair(nullptr, title.c_str(), nullptr, 0, 0, alphaBytes.data(), alphaBytes.size(), 1, 0, &colour, &alpha), 0);
  ReleaseRawImage(&colour);
  ReleaseRawImage(&alpha);
  // title_a.bmp exists by now, yet source kind 2 gives no alpha image, so the file beside the
  // picture is searched for only when the kind is 0.
  EXPECT_EQ(LoadRawImagePair(nullptr, title.c_str(), nullptr, 0, 0, nullptr, 0, 2, 0, &colour, &alpha), 1);
  ReleaseRawImage(&colour);
  // A missing colour file fails the whole call, and the colour image is left empty.
  EXPECT_EQ(LoadRawImagePair(nullptr, (Dir + "/missing.bmp").c_str(), nullptr, 0, 0, nullptr, 0, 0, 0, &colour, &alpha), -1);
  EXPECT_EQ(colour.Pixels, nullptr);
}

// ---------------------------------------------------------------- Writers

TEST_F(ImageLoadTest, WrittenFilesReadBackInBothDecoders) {
  std::string rgbaPath = Make("writer-source.png", "-define png:color-type=6 PNG:");
  std::string palettePath = Make("writer-palette.bmp", "-alpha off -colors 50 -compress None BMP3:");
  RawImage rgba = {}, palette = {};
  ASSERT_EQ(LoadRawImage(nullptr, rgbaPath.c_str(), nullptr, 0, 0, 0, 0, &rgba, nullptr), 0);
  ASSERT_EQ(LoadRawImage(nullptr, palettePath.c_str(), nullptr, 0, 0, 0, 0, &palette, nullptr), 0);
  // The expected pixels are taken before anything is written, so the writers are measured against
  // the pictures as they were loaded.
  Rgba expectedRgba = ToRgba(rgba);
  Rgba expectedPalette = ToRgba(palette);

  struct Written {
    const char* Name;
    // Wraps a writer together with its picture and compression level, so that one loop can drive
    // functions with different parameters.
    std::function<int(const char*)> Save;
    const Rgba* Expected;
    int Tolerance;
    bool WithAlpha;
  };
  const Written cases[] = {
      {"out.png", [&](const char* p) { return SaveRawImagePng(p, &rgba, 6); }, &expectedRgba, 0, true},
      {"out-level0.png", [&](const char* p) { return SaveRawImagePng(p, &rgba, 0); }, &expectedRgba, 0, true},
      {"out-palette.png", [&](const char* p) { return SaveRawImagePng(p, &palette, 9); }, &expectedPalette, 0, true},
      {"out32.bmp", [&](const char* p) { return SaveRawImageBmp(p, &rgba); }, &expectedRgba, 0, false},
      {"out8.bmp", [&](const char* p) { return SaveRawImageBmp(p, &palette); }, &expectedPalette, 0, true},
  };
  for (const Written& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string path = Dir + "/" + c.Name;
    // The writer has to replace a file that already exists; leftovers of the old contents would
    // spoil the result.
    WriteWholeFile(path, "old contents that must go");
    ASSERT_EQ(c.Save(path.c_str()), 0);
    RawImage back = {};
    ASSERT_EQ(LoadRawImage(nullptr, path.c_str(), nullptr, 0, 0, 0, 0, &back, nullptr), 0);
    EXPECT_EQ(CompareRgba(ToRgba(back), *c.Expected, c.Tolerance, c.WithAlpha), "");
    // The second decoder is independent of ours, so a mistake that our writer and reader share
    // cannot cancel itself out.
    EXPECT_EQ(CompareRgba(MagickDecode(path), *c.Expected, c.Tolerance, c.WithAlpha), "");
    ReleaseRawImage(&back);
  }
  // The two files hold the same picture and differ only in the level, so a smaller one at level 6
  // shows that the level reaches the compressor.
  EXPECT_LT(ReadWholeFile(Dir + "/out.png").size(), ReadWholeFile(Dir + "/out-level0.png").size());

  // JPEG: our decode matches ImageMagick's, and both stay close to the picture written.
  std::string jpegPath = Dir + "/out.jpg";
  ASSERT_EQ(SaveRawImageJpeg(jpegPath.c_str(), &rgba, 100), 0);
  RawImage jpeg = {};
  ASSERT_EQ(LoadRawImage(nullptr, jpegPath.c_str(), nullptr, 0, 0, 0, 0, &jpeg, nullptr), 0);
  Rgba decoded = ToRgba(jpeg);
  ReleaseRawImage(&jpeg);
  EXPECT_EQ(CompareRgba(decoded, MagickDecode(jpegPath), 3, false), "");
  long error = 0;
  for (size_t i = 0; i < decoded.Pixels.size(); ++i) {
    if (i % 4 != 3) error += std::abs(decoded.Pixels[i] - expectedRgba.Pixels[i]);
  }
  // Averages over the colour samples only: 3404 bytes less the alpha quarter leaves 2553. The
  // division drops the fraction, so an average just under 6 still passes.
  EXPECT_LT(error / static_cast<long>(decoded.Pixels.size() * 3 / 4), 6);
  // The quality is used: a low one gives a smaller file.
  ASSERT_EQ(SaveRawImageJpeg((Dir + "/low.jpg").c_str(), &rgba, 5), 0);
  EXPECT_LT(ReadWholeFile(Dir + "/low.jpg").size(), ReadWholeFile(Dir + "/out.jpg").size());
  // UTF-16 names (here with Japanese text) reach the same file as the engine's names.
  std::u16string wideDir(Dir.begin(), Dir.end());
  // The folder name was widened byte by byte, which is right only while it is plain ASCII. Only
  // the file name tests the conversion, and the loads below find it under its narrow spelling.
  ASSERT_EQ(SaveRawImagePngWide((wideDir + u"/画像.png").c_str(), &rgba, 1), 0);
  ASSERT_EQ(SaveRawImageJpegWide((wideDir + u"/画像.jpg").c_str(), &rgba, 50), 0);
  RawImage back = {};
  EXPECT_EQ(LoadRawImage(nullptr, (Dir + "/画像.png").c_str(), nullptr, 0, 0, 0, 0, &back, nullptr), 0);
  ReleaseRawImage(&back);
  EXPECT_EQ(LoadRawImage(nullptr, (Dir + "/画像.jpg").c_str(), nullptr, 0, 0, 0, 0, &back, nullptr), 0);
  ReleaseRawImage(&back);

  // A folder that does not exist: each writer fails and says so in the log.
  std::string bad = Dir + "/no/such/folder/x";
  EXPECT_EQ(SaveRawImageBmp((bad + ".bmp").c_str(), &rgba), -1);
  EXPECT_EQ(SaveRawImagePng((bad + ".png").c_str(), &rgba, 6), -1);
  EXPECT_EQ(SaveRawImageJpeg((bad + ".jpg").c_str(), &rgba, 80), -1);
  std::string log = ReadWholeFile(GetLogFilePath());
  char sjis[] = "ＢＭＰセーブ用ファイルのオープンに失敗しました";
  // The message searched for is the BMP writer's; for the other two only the result -1 is checked.
  EXPECT_NE(log.find(sjis), std::string::npos);
  ReleaseRawImage(&rgba);
  ReleaseRawImage(&palette);
}

}  // namespace
