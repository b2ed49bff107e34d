// ----------------------------------------------------------------------------
// UmImageLoad - image file decoders and writers.
//
// Trust boundary: every byte that comes through a StreamData is untrusted. Header fields
// are read from fixed local arrays; every length is compared with the bytes left
// (len > size - pos); every pixel-buffer size is computed in 64 bits and capped by
// ImageMaxPixelBytes before allocating; a decoder that refuses leaves no allocation behind.
// Depends on: UmBaseImage, UmStream, UmFile (the file layer), UmMemory, UmLog, UmUseCLib,
// PlatformFile (the BMP writer), UmBaseFunc.
// ----------------------------------------------------------------------------
#include "UmImageLoad.h"

#include <climits>
#include <cstring>

#include "PlatformFile.h"
#include "UmBaseFunc.h"
#include "UmLog.h"
#include "UmMemory.h"
#include "UmStream.h"
#include "UmUseCLib.h"

// ---------------------------------------------------------------- Process-wide state

struct ImageLoadState {
  // A null entry is a free slot. Removing leaves a gap that the next added decoder fills, so
  // decoders are tried in slot order, which need not be the order in which they were added.
  ImageDecoder UserDecoders[ImageUserDecoderSlots];
  int UserDecoderCount;
  // Affects uncompressed 32-bit BMP files only.
  int ScanBmpAlpha;
  int PremultiplyOnLoad;
  int KeyToAlphaOnPremultiply;
  uint32_t PremultiplyKeyColor;
};

// Turning black into transparency is preset (KeyToAlphaOnPremultiply 1, key colour 0) but has no
// effect until PremultiplyOnLoad is set.
static ImageLoadState ImageLoad = {{}, 0, 0, 0, 1, 0};

// ---------------------------------------------------------------- Small helpers

namespace {

// Pixel buffers: the size is checked before anything is allocated.
uint8_t* AllocPixels(int64_t bytes, int zeroed) {
  // Also catches the -1 of CheckedBytes, so callers can pass that result straight in and test only
  // for null.
  if (bytes <= 0 || bytes > ImageMaxPixelBytes) return nullptr;
  return static_cast<uint8_t*>(zeroed ? UM_CALLOC(static_cast<size_t>(bytes)) : UM_ALLOC(static_cast<size_t>(bytes)));
}

// Bytes of rows x pitch, or -1 when that passes the cap (or overflows).
int64_t CheckedBytes(int64_t pitch, int64_t rows) {
  // Dividing the cap by the rows avoids a product that could overflow; rows is known to be
  // positive before the division.
  if (pitch <= 0 || rows <= 0 || pitch > ImageMaxPixelBytes / rows) return -1;
  return pitch * rows;
}

// Rows padded to 4 bytes.
int64_t PaddedPitch(int64_t width, int bitsPerPixel) { return ((width * bitsPerPixel + 7) / 8 + 3) & ~int64_t(3); }

// The image takes over the pixel buffer. Mip and cube counts are reset here, so a decoder that has
// them must set them after this call.
void SetImage(RawImage* out, const PixelFormat* format, int width, int height, int pitch, uint8_t* pixels) {
  out->Format = *format;
  out->Width = width;
  out->Height = height;
  out->Pitch = pitch;
  out->Pixels = pixels;
  out->MipCount = 0;
  out->CubeFaces = 0;
}

// An 8-bit palette format with the given table of blue, green, red, reserved entries;
// the reserved bytes become alpha 0.
void MakePaletteFormat(PixelFormat* format, const uint8_t* table, int entries) {
  FormatPalette8(format);
  // A table shorter than 256 entries leaves the rest at zero, so a pixel index past it reads as
  // black.
  memset(format->PaletteEntries, 0, sizeof(format->PaletteEntries));
  for (int i = 0; i < entries && i < 256; ++i) {
    format->PaletteEntries[i][0] = table[i * 4 + 0];
    format->PaletteEntries[i][1] = table[i * 4 + 1];
    format->PaletteEntries[i][2] = table[i * 4 + 2];
  }
}

}  // namespace

// ---------------------------------------------------------------- Settings

int AddImageDecoder(ImageDecoder decoder) {
  if (decoder == nullptr) return -1;
  int free = -1;
  // Runs through all slots even after a free one is found, because the same decoder may sit in a
  // later slot and must not be added twice.
  for (int i = 0; i < ImageUserDecoderSlots; ++i) {
    if (ImageLoad.UserDecoders[i] == decoder) return -1;
    if (ImageLoad.UserDecoders[i] == nullptr && free < 0) free = i;
  }
  if (free < 0) return -1;
  ImageLoad.UserDecoders[free] = decoder;
  ImageLoad.UserDecoderCount++;
  return 0;
}

int RemoveImageDecoder(ImageDecoder decoder) {
  if (decoder == nullptr) return -1;
  for (int i = 0; i < ImageUserDecoderSlots; ++i) {
    if (ImageLoad.UserDecoders[i] == decoder) {
      ImageLoad.UserDecoders[i] = nullptr;
      ImageLoad.UserDecoderCount--;
      return 0;
    }
  }
  return -1;
}

// DecodeBmpImage reads this setting at decoding time; GetImageLoadSettings does not put it into
// its copy.
int SetScanBmpAlpha(int flag) {
  ImageLoad.ScanBmpAlpha = flag != 0 ? 1 : 0;
  return 0;
}

int GetScanBmpAlpha() { return ImageLoad.ScanBmpAlpha; }

int SetPremultiplyOnLoad(int flag) {
  ImageLoad.PremultiplyOnLoad = flag != 0 ? 1 : 0;
  return 0;
}

int SetPremultiplyKeySettings(int keyToAlpha, uint32_t keyColor) {
  ImageLoad.KeyToAlphaOnPremultiply = keyToAlpha != 0 ? 1 : 0;
  // The top byte is dropped here; PremultiplyLoadedImage puts 0xFF there when it compares pixels.
  ImageLoad.PremultiplyKeyColor = keyColor & 0xFFFFFF;
  return 0;
}

// ---------------------------------------------------------------- Opening named files
// Named files go through the file layer, so archive entries load like plain files.

namespace {

void* OpenLayerFile(const char* path) {
  // Id 0 means the file did not open and becomes a null handle, which is what OpenImageSource
  // tests for.
  DataFileId id = OpenDataFile(path);
  return id != 0 ? FileIdToStreamHandle(id) : nullptr;
}

int CloseLayerFile(void* handle) { return CloseDataFile(StreamHandleToFileId(handle)); }

}  // namespace

// Takes a snapshot: a load that was given one keeps its decoders and premultiply settings even if
// the setters are called meanwhile. File access is set to the file layer's functions.
int GetImageLoadSettings(ImageLoadSettings* out) {
  if (out == nullptr) return -1;
  memset(out, 0, sizeof(*out));
  memcpy(out->UserDecoders, ImageLoad.UserDecoders, sizeof(out->UserDecoders));
  out->UserDecoderCount = ImageLoad.UserDecoderCount;
  out->OpenFile = OpenLayerFile;
  out->CloseFile = CloseLayerFile;
  out->FileStreamFunctions = FileStreamFunctions;
  out->MemoryStreamFunctions = MemoryStreamFunctions;
  out->PremultiplyOnLoad = ImageLoad.PremultiplyOnLoad;
  out->KeyToAlphaOnPremultiply = ImageLoad.KeyToAlphaOnPremultiply;
  out->PremultiplyKeyColor = ImageLoad.PremultiplyKeyColor;
  return 0;
}

// ---------------------------------------------------------------- BMP

namespace {

// Windows DIB conversion of one bit-field channel to 8 bits: the top bits, then their
// copy once more below them.
uint32_t BmpFieldTo8(uint32_t value, uint32_t mask) {
  // Must come first, as counting the trailing zeros of 0 is undefined.
  if (mask == 0) return 0;
  int shift = __builtin_ctz(mask);
  uint32_t field = (value & mask) >> shift;
  // Counts the unbroken run of ones from the lowest set bit: mask 0x7C00 has shift 10 and 5 bits.
  int bits = 0;
  while (bits < 32 && ((mask >> shift) >> bits) & 1) ++bits;
  if (bits >= 8) return (field >> (bits - 8)) & 0xFF;
  field <<= (8 - bits);
  // A 5-bit field of 17 becomes 17 << 3 = 136, then 136 | (136 >> 5) = 140; 31 becomes 255. With a
  // single copy a 1-bit field reaches 192, not 255.
  field |= field >> bits;
  return field & 0xFF;
}

// RLE8 / RLE4 into one byte per pixel. Rows are counted in file order; the target row
// follows the orientation. Encoders may code a row's padding too, so a run may reach the
// end of the file's padded row (what lies past the output row is dropped); runs past that,
// past the last row or past the data refuse the file.
int DecodeBmpRle(const uint8_t* data, size_t size, int width, int height, int bottomUp, int fourBit,
                 uint8_t* pixels, int64_t pitch) {
  // Pixels in one padded row of the file. Nine 4-bit pixels take 5 bytes, padded to 8, so a run
  // may go up to pixel 16 although the output row has only 12 bytes.
  const int64_t rowPixels = PaddedPitch(width, fourBit ? 4 : 8) * (fourBit ? 2 : 1);
  size_t pos = 0;
  int64_t x = 0, row = 0;
  for (;;) {
    // pos never passes size, because each advance is checked first, so the unsigned difference
    // cannot wrap. Data that stops without an end code is refused here.
    if (2 > size - pos) return -1;
    int count = data[pos], value = data[pos + 1];
    pos += 2;
    const uint8_t* literal = nullptr;
    // A zero count is an escape: 0 ends the row, 1 ends the image, 2 moves the position, and 3 or
    // more announces that many literal pixels.
    if (count == 0) {
      if (value == 0) {
        x = 0;
        ++row;
        continue;
      }
      // Pixels that no run has reached keep the value 0 of the zeroed buffer.
      if (value == 1) return 0;
      if (value == 2) {
        if (2 > size - pos) return -1;
        x += data[pos];
        row += data[pos + 1];
        pos += 2;
        // Standing just past the last pixel or row is still allowed, since an end code may follow;
        // a run from there is refused below.
        if (x > rowPixels || row > height) return -1;
        continue;
      }
      count = value;
      size_t bytes = fourBit ? (static_cast<size_t>(count) + 1) / 2 : static_cast<size_t>(count);
      // Literal runs are padded to an even length: five 4-bit pixels take 3 bytes, and 4 are
      // skipped.
      size_t padded = (bytes + 1) & ~size_t(1);
      if (padded > size - pos) return -1;
      literal = data + pos;
      pos += padded;
    }
    // Has to pass before dst is computed, as row may already lie past the image after an
    // end-of-row code.
    if (row >= height || count > rowPixels - x) return -1;
    uint8_t* dst = pixels + (bottomUp ? height - 1 - row : row) * pitch;
    // Clips the run to the output row. With a pitch of 12, a run of 6 from x = 10 stores 2 pixels,
    // yet x still moves on to 16 so that the file position stays right.
    int64_t stored = count < pitch - x ? count : (pitch > x ? pitch - x : 0);
    for (int64_t i = 0; i < stored; ++i) {
      if (fourBit) {
        int byte = literal != nullptr ? literal[i / 2] : value;
        // The high half comes first, counted from the start of the run and not from x. A coded run
        // thus alternates between the two halves of its value byte.
        dst[x + i] = static_cast<uint8_t>((i & 1) ? (byte & 0x0F) : (byte >> 4));
      } else {
        dst[x + i] = static_cast<uint8_t>(literal != nullptr ? literal[i] : value);
      }
    }
    x += count;
  }
}

// 1-bit, 16-bit and bit-field images become 24-bit top-down rows, as the Windows DIB
// renderer draws them.
int ConvertBmpTo24(const uint8_t* data, int width, int height, int bottomUp, int bitCount, const uint8_t* table,
                   const uint32_t masks[3], RawImage* out) {
  // Rows are padded to 4 bytes on both sides: 10 one-bit pixels take 2 bytes and become 4, while
  // as 24-bit pixels they take 30 and become 32. The caller has checked that data holds all source
  // rows.
  int64_t srcPitch = PaddedPitch(width, bitCount);
  int64_t dstPitch = PaddedPitch(width, 24);
  int64_t bytes = CheckedBytes(dstPitch, height);
  if (bytes < 0) return -1;
  // Zeroed, so the padding at the end of each output row is 0.
  uint8_t* pixels = AllocPixels(bytes, 1);
  if (pixels == nullptr) {
    return WriteLogLine("２４ビットカラー化したグラフィックを格納するメモリ領域の確保に失敗しました\n");
  }
  for (int y = 0; y < height; ++y) {
    const uint8_t* src = data + (bottomUp ? height - 1 - y : y) * srcPitch;
    uint8_t* dst = pixels + y * dstPitch;
    for (int x = 0; x < width; ++x, dst += 3) {
      if (bitCount == 1) {
        // The leftmost pixel is the highest bit: x = 10 reads byte 1, shifted right by 5. The
        // resulting 0 or 1 picks a four-byte table entry.
        const uint8_t* entry = table + ((src[x >> 3] >> (7 - (x & 7))) & 1) * 4;
        dst[0] = entry[0];
        dst[1] = entry[1];
        dst[2] = entry[2];
        continue;
      }
      uint32_t value = bitCount == 16 ? Le16(src + x * 2) : Le32(src + x * 4);
      // masks is ordered red, green, blue, while the output bytes run blue, green, red.
      dst[0] = static_cast<uint8_t>(BmpFieldTo8(value, masks[2]));
      dst[1] = static_cast<uint8_t>(BmpFieldTo8(value, masks[1]));
      dst[2] = static_cast<uint8_t>(BmpFieldTo8(value, masks[0]));
    }
  }
  PixelFormat format;
  FormatRgb24(&format);
  SetImage(out, &format, width, height, static_cast<int>(dstPitch), pixels);
  return 0;
}

}  // namespace

// Reads the headers, then the colour table or masks, then the rest of the file from the data
// offset in one block, and converts that block to top-down rows. It has three ways to do so:
// run-length decoding, copying rows, or conversion to 24 bits.
int DecodeBmpImage(StreamData* stream, RawImage* out) {
  int64_t length = StreamLength(stream);
  if (length < 0) return -1;
  uint8_t fileHeader[14];
  // A missing signature returns without a reason, since the file may belong to another decoder.
  // After this point failures go through RefuseImage, whose reason DecodeImageStream logs.
  if (StreamReadExact(stream, fileHeader, 14) != 0 || fileHeader[0] != 'B' || fileHeader[1] != 'M') return -1;
  // Room for the 40-byte header and three masks. The first read takes 44 bytes and so already
  // holds the first mask; the other two are read only for bit-field files.
  uint8_t info[52] = {};
  if (StreamReadExact(stream, info, 44) != 0) return RefuseImage("truncated BMP header");
  uint32_t headerSize = Le32(info);
  int32_t width = static_cast<int32_t>(Le32(info + 4));
  int32_t height = static_cast<int32_t>(Le32(info + 8));
  int bitCount = Le16(info + 14);
  uint32_t compression = Le32(info + 16);
  uint32_t colorsUsed = Le32(info + 32);
  // INT32_MIN is refused because its negation, needed for a top-down height, does not fit in an
  // int.
  if (headerSize < 40 || width <= 0 || height == 0 || height == INT32_MIN) return RefuseImage("bad BMP header");
  int bottomUp = height > 0;
  int absHeight = height > 0 ? height : -height;

  // Colour table and masks. The table follows the whole info header; a file may store
  // fewer entries than the bit count allows.
  uint8_t table[256 * 4] = {};
  int tableEntries = 0;
  // Used for uncompressed 16-bit files, which carry no masks of their own: five bits for each
  // colour.
  uint32_t masks[3] = {0x7C00, 0x3E0, 0x1F};
  if (bitCount <= 8) {
    if (bitCount != 1 && bitCount != 4 && bitCount != 8) return RefuseImage("bad BMP bit count");
    tableEntries = 1 << bitCount;
    // A smaller count in the header shortens the table; 0 or a count that is too large means the
    // full size for the bit depth.
    if (colorsUsed > 0 && colorsUsed < static_cast<uint32_t>(tableEntries)) tableEntries = static_cast<int>(colorsUsed);
    if (headerSize > static_cast<uint64_t>(length)) return RefuseImage("bad BMP header size");
    // The first read went 4 bytes past a 40-byte header, so the position is set anew: 14 + 40 = 54
    // in that case.
    if (StreamSeek(stream, 14 + static_cast<int64_t>(headerSize), 0) != 0) return RefuseImage("truncated BMP colour table");
    if (StreamReadExact(stream, table, static_cast<size_t>(tableEntries) * 4) != 0) return RefuseImage("truncated BMP colour table");
  } else if (compression == 3) {
    if (StreamReadExact(stream, info + 44, 8) != 0) return RefuseImage("truncated BMP masks");
    masks[0] = Le32(info + 40);
    masks[1] = Le32(info + 44);
    masks[2] = Le32(info + 48);
  }

  uint32_t offset = Le32(fileHeader + 10);
  if (offset > length) return RefuseImage("BMP data offset past the end");
  size_t dataSize = 0;
  uint8_t* data = StreamReadRange(stream, offset, length, &dataSize);
  if (data == nullptr) return RefuseImage("truncated BMP data");

  int result = -1;
  // Holds the reason for the step that could fail next; it is moved on as each step succeeds and
  // reported at the end if result is not 0.
  const char* why = "unsupported BMP compression";
  PixelFormat format;
  int64_t pitch = PaddedPitch(width, bitCount);
  if (compression == 1 || compression == 2) {
    int fourBit = compression == 2;
    // Run-length code 1 goes with 8 bits and code 2 with 4 bits; any other pairing is refused as
    // unsupported.
    if (bitCount == (fourBit ? 4 : 8)) {
      int64_t outPitch = PaddedPitch(width, 8);
      // Zeroed, because run-length data may skip pixels or end early.
      uint8_t* pixels = AllocPixels(CheckedBytes(outPitch, absHeight), 1);
      why = "BMP image too large";
      if (pixels != nullptr) {
        if (DecodeBmpRle(data, dataSize, width, absHeight, bottomUp, fourBit, pixels, outPitch) == 0) {
          MakePaletteFormat(&format, table, tableEntries);
          SetImage(out, &format, width, absHeight, static_cast<int>(outPitch), pixels);
          result = 0;
        } else {
          why = "bad BMP RLE data";
          UM_FREE(pixels);
        }
      }
    }
  } else if (compression == 0 && (bitCount == 4 || bitCount == 8 || bitCount == 24 || bitCount == 32)) {
    why = "truncated BMP data";
    // The division checks pitch * height against the data without forming the product: with 3 rows
    // of 8 bytes, 23 bytes give 7 and are refused, while 24 give 8 and pass.
    if (pitch <= static_cast<int64_t>(dataSize / absHeight)) {
      // 4-bit pixels are spread to one byte each and need a wider row; the other depths keep the
      // file's pitch.
      int64_t outPitch = bitCount == 4 ? PaddedPitch(width, 8) : pitch;
      uint8_t* pixels = AllocPixels(CheckedBytes(outPitch, absHeight), 0);
      why = "BMP image too large";
      if (pixels != nullptr) {
        for (int y = 0; y < absHeight; ++y) {
          // Rows are turned top-down here, so SetImage gets a positive height for either
          // orientation.
          const uint8_t* src = data + (bottomUp ? absHeight - 1 - y : y) * pitch;
          uint8_t* dst = pixels + y * outPitch;
          if (bitCount == 4) {
            for (int x = 0; x < width; ++x) dst[x] = static_cast<uint8_t>((x & 1) ? (src[x / 2] & 0x0F) : (src[x / 2] >> 4));
            memset(dst + width, 0, static_cast<size_t>(outPitch - width));
          } else {
            memcpy(dst, src, static_cast<size_t>(pitch));
          }
        }
        if (bitCount <= 8) {
          MakePaletteFormat(&format, table, tableEntries);
        } else if (bitCount == 24) {
          FormatRgb24(&format);
        } else {
          // Starts at 1 only when the setting is on. The scan then stops at the first non-zero
          // alpha byte; if there is none, the image is treated as having no alpha instead of being
          // fully transparent. With the setting off the alpha bytes are taken as stored.
          int noAlpha = ImageLoad.ScanBmpAlpha;
          for (int y = 0; y < absHeight && noAlpha; ++y) {
            const uint8_t* row = pixels + y * outPitch;
            for (int x = 0; x < width; ++x) {
              if (row[x * 4 + 3] != 0) {
                noAlpha = 0;
                break;
              }
            }
          }
          if (noAlpha) {
            FormatXrgb8(&format);
          } else {
            FormatArgb8(&format);
          }
        }
        SetImage(out, &format, width, absHeight, static_cast<int>(outPitch), pixels);
        result = 0;
      }
    }
  } else if ((compression == 0 && (bitCount == 1 || bitCount == 16)) ||
             (compression == 3 && (bitCount == 16 || bitCount == 32))) {
    why = "truncated BMP data";
    // ConvertBmpTo24 does not know the data size, so the rows are checked here first.
    if (pitch <= static_cast<int64_t>(dataSize / absHeight)) {
      result = ConvertBmpTo24(data, width, absHeight, bottomUp, bitCount, table, masks, out);
      why = "BMP image too large";
    }
  }
  // The paths above fall through to this point, so the file data is released for success and
  // refusal alike.
  UM_FREE(data);
  return result == 0 ? 0 : RefuseImage(why);
}

// ---------------------------------------------------------------- Raw BGRA

int DecodeRawBgraImage(StreamData* stream, RawImage* out) {
  uint8_t header[16];
  if (StreamReadExact(stream, header, 16) != 0 || memcmp(header, "BGRA", 4) != 0) return -1;
  uint32_t depth = Le32(header + 4);
  int32_t width = static_cast<int32_t>(Le32(header + 8));
  int32_t height = static_cast<int32_t>(Le32(header + 12));
  if ((depth != 0x08080808 && depth != 0x10101010) || width <= 0 || height <= 0) return RefuseImage("bad BGRA header");
  // Rows are stored without padding, four bytes to a pixel.
  int64_t pitch = int64_t(width) * 4;
  uint8_t* pixels = AllocPixels(CheckedBytes(pitch, height), 0);
  if (pixels == nullptr) return RefuseImage("BGRA image too large");
  int ok = 1;
  if (depth == 0x08080808) {
    // The product cannot overflow: CheckedBytes has passed the same two factors.
    ok = StreamReadExact(stream, pixels, static_cast<size_t>(pitch * height)) == 0;
  } else {
    uint8_t* row = static_cast<uint8_t*>(UM_ALLOC(static_cast<size_t>(pitch * 2)));
    ok = row != nullptr;
    for (int y = 0; y < height && ok; ++y) {
      ok = StreamReadExact(stream, row, static_cast<size_t>(pitch * 2)) == 0;
      uint8_t* dst = pixels + y * pitch;
      // The wider depth stores two bytes for each channel, and the second of each pair is kept:
      // the bytes 34 12 give 12. One row buffer serves the whole image.
      for (int64_t i = 0; ok && i < pitch; ++i) dst[i] = row[i * 2 + 1];
    }
    if (row != nullptr) UM_FREE(row);
  }
  if (!ok) {
    UM_FREE(pixels);
    return RefuseImage("truncated BGRA data");
  }
  PixelFormat format;
  FormatArgb8(&format);
  SetImage(out, &format, width, height, static_cast<int>(pitch), pixels);
  return 0;
}

// ---------------------------------------------------------------- TGA

int DecodeTgaImage(StreamData* stream, RawImage* out) {
  int64_t length = StreamLength(stream);
  if (length < 18) return -1;
  int64_t dataEnd = length;
  // A file with the signature in its last 26 bytes has them taken off the data range if the
  // footer's first four bytes are 0. The shorter range matters only to the run-length types, which
  // read up to dataEnd.
  if (length >= 26) {
    uint8_t footer[26];
    if (StreamSeek(stream, length - 26, 0) == 0 && StreamReadExact(stream, footer, 26) == 0 &&
        memcmp(footer + 8, "TRUEVISION-XFILE", 16) == 0 && Le32(footer) == 0) {
      dataEnd = length - 26;
    }
    // The footer check moved the position, so the header has to be read from the start again.
    if (StreamSeek(stream, 0, 0) != 0) return -1;
  }
  uint8_t header[18];
  if (StreamReadExact(stream, header, 18) != 0) return -1;
  int type = header[2];
  int mapFirst = Le16(header + 3), mapLength = Le16(header + 5), mapEntryBits = header[7];
  int width = Le16(header + 12), height = Le16(header + 14);
  int descriptor = header[17];
  // The format has no signature at the start, so the type byte has to tell foreign files apart.
  // They leave without a reason: in a DDS file this byte is 'S' (83), and the chain goes on to the
  // next decoder.
  if (type != 1 && type != 2 && type != 9 && type != 10) return -1;
  if (Le16(header + 8) != 0 || Le16(header + 10) != 0) return -1;
  if (width == 0 || height == 0 || width > 8192 || height > 8192) return RefuseImage("bad TGA size");
  int mapped = type == 1 || type == 9;
  // Mapped images take the depth of their map entries, because the output holds the looked-up
  // colours and not the indices.
  int pixelBits = mapped ? mapEntryBits : header[16];
  if (pixelBits != 16 && pixelBits != 24 && pixelBits != 32) return RefuseImage("bad TGA pixel depth");
  int bytesPerPixel = pixelBits / 8;
  // header[0] is the length of a field between the header and the map, which is skipped.
  if (StreamSeek(stream, 18 + header[0], 0) != 0) return RefuseImage("truncated TGA header");

  uint8_t map[256 * 4] = {};
  if (mapped) {
    // Keeps the read below inside map, which has room for 256 entries of up to 4 bytes. With first
    // entry 10, 16 entries and 3 bytes each, 48 bytes go to offset 30; entries the file leaves out
    // stay zero.
    if (mapFirst + mapLength > 256) return RefuseImage("bad TGA colour map");
    if (StreamReadExact(stream, map + mapFirst * bytesPerPixel, static_cast<size_t>(mapLength) * bytesPerPixel) != 0) {
      return RefuseImage("truncated TGA colour map");
    }
  } else if (header[1] != 0) {
    // A colour map that true-colour pixels do not use still sits before them.
    int64_t skip = int64_t(mapLength) * ((mapEntryBits + 7) / 8);
    if (StreamSeek(stream, 18 + header[0] + skip, 0) != 0) return RefuseImage("truncated TGA colour map");
  }

  int64_t pitch = int64_t(width) * bytesPerPixel;
  int64_t pixelCount = int64_t(width) * height;
  // Both sides are at most 8192 and a pixel has at most 4 bytes, so the product is far from
  // overflowing; AllocPixels applies the cap.
  uint8_t* pixels = AllocPixels(pitch * height, 0);
  if (pixels == nullptr) return RefuseImage("TGA image too large");
  int ok = 0;
  if (type == 2) {
    ok = StreamReadExact(stream, pixels, static_cast<size_t>(pitch * height)) == 0;
  } else if (type == 1) {
    uint8_t* indices = AllocPixels(pixelCount, 0);
    if (indices != nullptr) {
      ok = StreamReadExact(stream, indices, static_cast<size_t>(pixelCount)) == 0;
      for (int64_t i = 0; ok && i < pixelCount; ++i) {
        // An index is a single byte, so it cannot reach past the 256 map entries.
        memcpy(pixels + i * bytesPerPixel, map + indices[i] * bytesPerPixel, static_cast<size_t>(bytesPerPixel));
      }
      UM_FREE(indices);
    }
  } else {
    int64_t position = stream->Functions.Tell(stream->Handle);
    size_t size = 0;
    // Reads the rest of the data in one block, from the position behind the header and map, so the
    // loop below can compare lengths in memory.
    uint8_t* data = position >= 0 && position <= dataEnd ? StreamReadRange(stream, position, dataEnd, &size) : nullptr;
    if (data != nullptr) {
      int valueBytes = mapped ? 1 : bytesPerPixel;
      size_t pos = 0;
      int64_t produced = 0;
      ok = 1;
      while (ok && produced < pixelCount) {
        if (1 > size - pos) {
          ok = 0;
          break;
        }
        int head = data[pos++];
        // The low seven bits hold the count less one and the top bit marks a repeat: 0x82 repeats
        // one value 3 times, 0x02 is followed by 3 values.
        int64_t count = (head & 0x7F) + 1;
        int repeat = (head & 0x80) != 0;
        size_t need = static_cast<size_t>(repeat ? valueBytes : valueBytes * count);
        // Checks output and input for the whole packet before anything is copied. The count is
        // held against the pixels left in the image, not the row, so a packet may run over a row's
        // end.
        if (count > pixelCount - produced || need > size - pos) {
          ok = 0;
          break;
        }
        for (int64_t i = 0; i < count; ++i) {
          const uint8_t* value = data + pos + (repeat ? 0 : i * valueBytes);
          const uint8_t* source = mapped ? map + value[0] * bytesPerPixel : value;
          // Mapped values are looked up while unpacking, so the buffer holds final colours in
          // either case.
          memcpy(pixels + (produced + i) * bytesPerPixel, source, static_cast<size_t>(bytesPerPixel));
        }
        pos += need;
        produced += count;
      }
      UM_FREE(data);
    }
  }
  if (!ok) {
    UM_FREE(pixels);
    return RefuseImage(type == 2 || type == 1 ? "truncated TGA data" : "bad TGA RLE data");
  }

  // Bit 0x20 set means the top row comes first and bit 0x10 that rows run from right to left; a
  // descriptor of 0 is bottom-up, left to right.
  int bottomUp = (descriptor & 0x20) == 0;
  int rightToLeft = (descriptor & 0x10) != 0;
  // Reordering goes through a second buffer of the same size, so both exist for a moment; an image
  // already in order skips this.
  if (bottomUp || rightToLeft) {
    uint8_t* ordered = AllocPixels(pitch * height, 0);
    if (ordered == nullptr) {
      UM_FREE(pixels);
      return RefuseImage("TGA image too large");
    }
    for (int y = 0; y < height; ++y) {
      const uint8_t* src = pixels + (bottomUp ? height - 1 - y : y) * pitch;
      uint8_t* dst = ordered + y * pitch;
      if (!rightToLeft) {
        memcpy(dst, src, static_cast<size_t>(pitch));
        continue;
      }
      for (int x = 0; x < width; ++x) {
        // Whole pixels are mirrored, not bytes: in a row of 3, target 0 takes source pixel 2.
        memcpy(dst + x * bytesPerPixel, src + (width - 1 - x) * bytesPerPixel, static_cast<size_t>(bytesPerPixel));
      }
    }
    UM_FREE(pixels);
    pixels = ordered;
  }

  PixelFormat format;
  if (pixelBits == 16) {
    // The alpha mask is 0, so the top bit of a 16-bit pixel is ignored.
    MakePixelFormat(&format, 16, 0x7C00, 0x3E0, 0x1F, 0, 0, 0, 0);
  } else if (pixelBits == 24) {
    FormatRgb24(&format);
  } else {
    FormatArgb8(&format);
  }
  SetImage(out, &format, width, height, static_cast<int>(pitch), pixels);
  return 0;
}

// ---------------------------------------------------------------- DDS

namespace {

// One pixel layout that a file names by number instead of giving masks. Bits is the size of a
// pixel, and an Alpha mask of 0 means the layout has no alpha.
struct DdsCode {
  uint32_t Code;
  int Bits;
  uint32_t Red, Green, Blue, Alpha;
};

// Searched when the format flags are exactly 4: a fourCc of 23, for example, gives 16-bit pixels
// with 5, 6 and 5 bits for red, green and blue.
const DdsCode DdsCodes[] = {
    {20, 24, 0xFF0000, 0xFF00, 0xFF, 0},
    {21, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000},
    {22, 32, 0xFF0000, 0xFF00, 0xFF, 0},
    {23, 16, 0xF800, 0x7E0, 0x1F, 0},
    {24, 16, 0x7C00, 0x3E0, 0x1F, 0},
    {25, 16, 0x7C00, 0x3E0, 0x1F, 0x8000},
    {26, 16, 0xF00, 0xF0, 0xF, 0xF000},
    {27, 8, 0xE0, 0x1C, 0x3, 0},
    {29, 16, 0xE0, 0x1C, 0x3, 0xFF00},
    {30, 16, 0xF00, 0xF0, 0xF, 0},
    {31, 32, 0x3FF, 0xFFC00, 0x3FF00000, 0xC0000000},
    {32, 32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000},
    {33, 32, 0xFF, 0xFF00, 0xFF0000, 0},
    {35, 32, 0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000},
};

// The part of the header that is read, and also the smallest header size accepted.
constexpr int DdsHeaderBytes = 124;
// More levels than any 32-bit size can have.
constexpr int DdsMaxMipCount = 32;

}  // namespace

// Reads a checked header, settles the pixel layout, then works out the byte size of all levels and
// faces and reads them as one block. The pixels stay as stored: DXT blocks are not expanded here.
int DecodeDdsImage(StreamData* stream, RawImage* out) {
  int64_t length = StreamLength(stream);
  if (length < 8) return -1;
  uint8_t magic[4];
  if (StreamReadExact(stream, magic, 4) != 0 || memcmp(magic, "DDS", 3) != 0) return -1;
  uint8_t header[DdsHeaderBytes];
  if (StreamReadExact(stream, header, 4) != 0) return RefuseImage("truncated DDS header");
  uint32_t headerSize = Le32(header);
  // The first test makes the subtraction valid, as a size below 4 would wrap. The right side is
  // what the file holds after the signature and the size field.
  if (headerSize < DdsHeaderBytes || headerSize - 4 > static_cast<uint64_t>(length - 8)) return RefuseImage("bad DDS header size");
  if (StreamReadExact(stream, header + 4, DdsHeaderBytes - 4) != 0) return RefuseImage("truncated DDS header");
  // A longer header is skipped whole, so the pixels start at the size it states: 4 + 124 = 128 for
  // the usual one.
  int64_t dataStart = 4 + static_cast<int64_t>(headerSize);

  // Offsets into header count from its size field, so they are 4 less than the position in the
  // file.
  uint32_t flags = Le32(header + 4);
  int32_t height = static_cast<int32_t>(Le32(header + 8));
  int32_t width = static_cast<int32_t>(Le32(header + 12));
  uint32_t headerPitch = Le32(header + 16);
  uint32_t mipCount = Le32(header + 24);
  uint32_t formatFlags = Le32(header + 76);
  uint32_t fourCc = Le32(header + 80);
  uint32_t bitCount = Le32(header + 84);
  uint32_t caps = Le32(header + 104);
  uint32_t caps2 = Le32(header + 108);
  if (width <= 0 || height <= 0) return RefuseImage("bad DDS size");

  PixelFormat format;
  int kind = 0;
  const DdsCode* code = nullptr;
  if (formatFlags == 4) {
    for (const DdsCode& entry : DdsCodes) {
      if (entry.Code == fourCc) code = &entry;
    }
  }
  if (code != nullptr) {
    MakePixelFormat(&format, code->Bits, code->Red, code->Green, code->Blue, code->Alpha, 0, 0, 0);
  } else if ((formatFlags & 4) != 0 && (fourCc & 0xFFFFFF) == ('D' | ('X' << 8) | ('T' << 16)) &&
             (fourCc >> 24) >= '1' && (fourCc >> 24) <= '5') {
    // The last character of the code, '1' to '5', becomes the kind 1 to 5. A non-zero kind sends
    // the size calculation below down the block path.
    kind = static_cast<int>((fourCc >> 24) - '0');
    FormatArgb8(&format);
    format.PixelKind = static_cast<uint8_t>(kind);
    format.BitsPerPixel = kind == PixelKind_Dxt1 ? 4 : 8;
    format.BytesPerPixel = 4;
  } else if (formatFlags == 0x40 || formatFlags == 0x41) {
    if (bitCount != 8 && bitCount != 16 && bitCount != 24 && bitCount != 32) return RefuseImage("bad DDS bit count");
    // The alpha mask in the header counts only when the flags include the alpha bit; otherwise 0
    // is passed and the format has no alpha.
    MakePixelFormat(&format, static_cast<int>(bitCount), Le32(header + 88), Le32(header + 92), Le32(header + 96),
                    formatFlags == 0x41 ? Le32(header + 100) : 0, 0, 0, 0);
  } else {
    return RefuseImage("unsupported DDS pixel format");
  }
  if (kind == 0 && format.BytesPerPixel == 1) {
    // One-byte pixels are read through the palette: an identity table keeps their bits.
    for (int i = 0; i < 256; ++i) {
      // The entry's first byte equals the index, so ReadPixelValue gives back the pixel byte
      // itself and the channel masks work on it: 0xE0 stays 0xE0, full red under code 27.
      format.PaletteEntries[i][0] = static_cast<uint8_t>(i);
      format.PaletteEntries[i][1] = format.PaletteEntries[i][2] = format.PaletteEntries[i][3] = 0;
    }
  }

  int mips = 0;
  // The level count is used only when all three flags agree; otherwise the image counts as having
  // no mip chain.
  if ((flags & 0x20000) != 0 && (caps & 0x400000) != 0 && (caps & 0x8) != 0) {
    if (mipCount > DdsMaxMipCount) return RefuseImage("bad DDS mip count");
    mips = static_cast<int>(mipCount);
  }
  // All six face bits are required. A file with only some of the faces is read as a single image.
  int faces = ((caps2 & 0x200) != 0 && (caps2 & 0xFC00) == 0xFC00) ? 6 : 1;

  int64_t pitch = 0;
  int64_t faceBytes = 0;
  if (kind != 0) {
    // Whole blocks of each level's own size; a size that is not a multiple of 4 pads the
    // last blocks of a row or column.
    RawImage chain = {};
    // This image only carries size and format into RawImageByteSize; it has no pixels.
    chain.Format = format;
    chain.Width = width;
    chain.Height = height;
    chain.MipCount = mips;
    // The largest level is checked on its own before the whole chain is added up.
    if (DxtLevelBytes(kind, width, height) > ImageMaxPixelBytes) return RefuseImage("DDS image too large");
    faceBytes = RawImageByteSize(&chain);
  } else {
    int64_t rowBytes = int64_t(width) * format.BytesPerPixel;
    // Without the pitch flag the header's value is ignored and rows are taken as unpadded.
    pitch = (flags & 0x8) != 0 ? int64_t(headerPitch) : rowBytes;
    if (pitch < rowBytes) return RefuseImage("bad DDS pitch");
    int64_t level = CheckedBytes(pitch, height);
    if (level < 0 || level > ImageMaxPixelBytes) return RefuseImage("DDS image too large");
    faceBytes = level;
    for (int i = 1; i < mips; ++i) {
      // Each level counts as a quarter of the one before, rounded down: 256 bytes with 3 levels
      // give 256 + 64 + 16 = 336. With 0 or 1 levels nothing is added.
      level /= 4;
      faceBytes += level;
    }
  }
  int64_t total = faceBytes * faces;
  // Compared with what the file really holds before allocating, so a small file with large header
  // values does not cause a large allocation.
  if (total > ImageMaxPixelBytes || total > length - dataStart) return RefuseImage("truncated DDS data");
  uint8_t* pixels = AllocPixels(total, 0);
  if (pixels == nullptr) return RefuseImage("DDS image too large");
  if (StreamSeek(stream, dataStart, 0) != 0 || StreamReadExact(stream, pixels, static_cast<size_t>(total)) != 0) {
    UM_FREE(pixels);
    return RefuseImage("truncated DDS data");
  }
  SetImage(out, &format, width, height, static_cast<int>(pitch), pixels);
  // Set after SetImage, which resets both counts to 0. Block-compressed images keep a pitch of 0.
  out->MipCount = mips;
  out->CubeFaces = faces == 6 ? 6 : 0;
  return 0;
}

// ---------------------------------------------------------------- The chain

namespace {

// The order matters for TGA, which is recognised by plausible header values rather than a leading
// signature: formats in front of it get their turn first.
const ImageDecoder BuiltInDecoders[] = {DecodeBmpImage, DecodeJpegImage, DecodePngImage,
                                        DecodeRawBgraImage, DecodeTgaImage, DecodeDdsImage};

}  // namespace

int DecodeImageStream(const ImageLoadSettings* settings, StreamData* stream, RawImage* out) {
  if (stream == nullptr || out == nullptr) return -1;
  // Drops the reason left by an earlier file, so that the log line at the end speaks of this one.
  ClearImageRefusal();
  ImageLoadSettings current;
  if (settings == nullptr) {
    GetImageLoadSettings(&current);
    settings = &current;
  }
  // User decoders come before the built-in ones and can therefore take over a known format. The
  // walk covers all slots, as removals leave gaps.
  for (int i = 0; i < ImageUserDecoderSlots; ++i) {
    if (settings->UserDecoders[i] == nullptr) continue;
    StreamSeek(stream, 0, 0);
    // A decoder that refuses may have moved the stream and filled part of out, so both are reset
    // before each try. This drops any pointer left in out, so a failing decoder must free its own
    // memory.
    memset(out, 0, sizeof(*out));
    if (settings->UserDecoders[i](stream, out) == 0) return 0;
  }
  for (ImageDecoder decoder : BuiltInDecoders) {
    StreamSeek(stream, 0, 0);
    memset(out, 0, sizeof(*out));
    if (decoder(stream, out) == 0) return 0;
  }
  // After a failure the caller gets an empty image.
  memset(out, 0, sizeof(*out));
  // One line for the file: the first reason given, or that no decoder knew the format.
  const char* reason = ImageRefusalReason();
  WriteLogFormat("画像データを読み込めませんでした：%s", reason[0] != 0 ? reason : "unknown image format");
  return -1;
}

// ---------------------------------------------------------------- Pixels of any plain image

namespace {

uint32_t ReadPixelValue(const RawImage* image, int x, int y) {
  const uint8_t* p = image->Pixels + static_cast<int64_t>(y) * image->Pitch + static_cast<int64_t>(x) * image->Format.BytesPerPixel;
  switch (image->Format.BytesPerPixel) {
    // The palette entry's four bytes are read as one value, so the channel masks apply to it as to
    // a 32-bit pixel.
    case 1: return Le32(image->Format.PaletteEntries[p[0]]);
    case 2: return Le16(p);
    // Put together byte by byte, since a four-byte read at the last pixel could run past the
    // buffer.
    case 3: return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16);
    default: return Le32(p);
  }
}

// Red, green, blue, alpha bytes of one pixel; alpha 255 when the layout has none.
void ReadPixelRgba(const RawImage* image, int x, int y, uint8_t* rgba) {
  int r = 0, g = 0, b = 0, a = 255;
  UnpackColor(&image->Format, ReadPixelValue(image, x, y), &r, &g, &b, &a);
  rgba[0] = static_cast<uint8_t>(r);
  rgba[1] = static_cast<uint8_t>(g);
  rgba[2] = static_cast<uint8_t>(b);
  // The stored alpha is used only if the layout has alpha bits; a 32-bit layout with an unused
  // fourth byte gives 255.
  rgba[3] = image->Format.AlphaBits != 0 ? static_cast<uint8_t>(a) : 255;
}

// ReadPixelValue relies on these rules: one to four bytes per pixel, no block compression, and
// pixels that exist.
int IsPlainPixelLayout(const RawImage* image) {
  const PixelFormat& f = image->Format;
  return f.PixelKind == PixelKind_Plain && f.ChannelCount == 0 && f.BytesPerPixel >= 1 && f.BytesPerPixel <= 4 &&
         image->Pixels != nullptr && image->Width > 0 && image->Height > 0;
}

// A plain view of any image: DXT images are expanded into a private copy that the caller
// releases when *copied is set.
int PlainImageFor(const RawImage* image, RawImage* copy, const RawImage** plain, int* copied) {
  *copied = 0;
  *plain = image;
  if (image == nullptr || image->Pixels == nullptr) return -1;
  // A plain image is passed on as it is, with *copied left at 0, so the caller must not release it
  // through copy.
  if (image->Format.PixelKind == PixelKind_Plain) return IsPlainPixelLayout(image) ? 0 : -1;
  if (CopyToPlainForm(image, copy) != 0) return -1;
  *copied = 1;
  *plain = copy;
  return IsPlainPixelLayout(copy) ? 0 : -1;
}

}  // namespace

// ---------------------------------------------------------------- Loading

namespace {

// Sets both halves of the stream, the functions and the handle they work on, which must belong
// together: memory functions with a memory stream, file functions with what OpenFile returned.
int OpenImageSource(const ImageLoadSettings* settings, const char* fileName, const void* data, size_t size,
                    int sourceKind, StreamData* stream) {
  if (sourceKind == ImageSourceKind_Memory) {
    stream->Functions = settings->MemoryStreamFunctions;
    stream->Handle = OpenMemoryStream(data, size);
  } else if (sourceKind == ImageSourceKind_File && fileName != nullptr && settings->OpenFile != nullptr) {
    stream->Functions = settings->FileStreamFunctions;
    stream->Handle = settings->OpenFile(fileName);
  } else {
    return -1;
  }
  return stream->Handle != nullptr ? 0 : -1;
}

void CloseImageSource(const ImageLoadSettings* settings, int sourceKind, StreamData* stream) {
  if (sourceKind == ImageSourceKind_Memory) {
    stream->Functions.Close(stream->Handle);
  } else {
    // Files are closed by the CloseFile that goes with OpenFile, not through the stream's own
    // functions, so settings with an OpenFile need a CloseFile too.
    settings->CloseFile(stream->Handle);
  }
  stream->Handle = nullptr;
}

// Premultiplied alpha on load; an image without alpha gets the transparent colour as its
// see-through part instead when the key setting is on.
int PremultiplyLoadedImage(const ImageLoadSettings* settings, RawImage* image) {
  // An image with alpha is premultiplied in the normal way even when the key setting is on; the
  // key is only for images without alpha.
  if (image->Format.AlphaBits != 0 || settings->KeyToAlphaOnPremultiply == 0) return PremultiplyAlpha(image);
  if (ExpandToPlainForm(image) != 0) return -1;
  PixelFormat argb;
  FormatArgb8(&argb);
  // The key test reads four bytes per pixel, so other layouts are first drawn into a new 32-bit
  // image. If that fails, the original stays with the caller, who releases it.
  if (!FormatsEqual(&image->Format, &argb)) {
    RawImage converted = {};
    if (CreateRawImage(image->Width, image->Height, &argb, &converted) != 0) return -1;
    if (BlitRawImageWhole(0, 0, image, &converted) != 0) {
      ReleaseRawImage(&converted);
      return -1;
    }
    // The old pixels are released before the struct is overwritten; the converted buffer then
    // belongs to image, and converted must not be released.
    ReleaseRawImage(image);
    *image = converted;
  }
  uint32_t key = settings->PremultiplyKeyColor | 0xFF000000u;
  for (int y = 0; y < image->Height; ++y) {
    uint8_t* row = image->Pixels + static_cast<int64_t>(y) * image->Pitch;
    for (int x = 0; x < image->Width; ++x) {
      // Matching pixels lose colour and alpha together, as a transparent pixel has no colour in
      // premultiplied form. Key 0x00FF00 is compared as 0xFF00FF00, so only pixels with alpha 255
      // match.
      if (Le32(row + x * 4) == key) PutLe32(row + x * 4, 0);
    }
  }
  return 0;
}

// A top-down DIB of the image: 8-bit with its palette, anything else as 24-bit.
int MakeDibFromImage(RawImage* image, DibImage* dib) {
  // Cleared first, so that ReleaseDibImage can be called on a half-filled result.
  memset(dib, 0, sizeof(*dib));
  if (ExpandToPlainForm(image) != 0 || !IsPlainPixelLayout(image)) return -1;
  int paletted = image->Format.BytesPerPixel == 1;
  int bits = paletted ? 8 : 24;
  int64_t pitch = PaddedPitch(image->Width, bits);
  int64_t bytes = CheckedBytes(pitch, image->Height);
  if (bytes < 0) return -1;
  dib->InfoSize = 44 + (paletted ? 1024 : 0);
  dib->Info = static_cast<uint8_t*>(UM_CALLOC(static_cast<size_t>(dib->InfoSize)));
  if (dib->Info == nullptr) return -1;
  PutLe32(dib->Info, 40);
  PutLe32(dib->Info + 4, static_cast<uint32_t>(image->Width));
  // The negative height marks the rows as top-down: 10 rows are stored as -10, or 0xFFFFFFF6.
  PutLe32(dib->Info + 8, static_cast<uint32_t>(-image->Height));
  PutLe16(dib->Info + 12, 1);
  PutLe16(dib->Info + 14, static_cast<uint32_t>(bits));
  if (paletted) memcpy(dib->Info + 40, image->Format.PaletteEntries, 1024);
  PixelFormat rgb24;
  FormatRgb24(&rgb24);
  // When the rows already have the DIB's pitch and layout, the buffer can be handed over without
  // copying.
  int sameRows = pitch == image->Pitch && (paletted || FormatsEqual(&image->Format, &rgb24));
  if (sameRows) {
    dib->Pixels = image->Pixels;
    // The DIB owns the buffer from here on; without this the caller's release of the image would
    // free it as well.
    image->Pixels = nullptr;
  } else {
    dib->Pixels = static_cast<uint8_t*>(UM_CALLOC(static_cast<size_t>(bytes)));
    if (dib->Pixels == nullptr) {
      ReleaseDibImage(dib);
      return -1;
    }
    for (int y = 0; y < image->Height; ++y) {
      uint8_t* dst = dib->Pixels + y * pitch;
      for (int x = 0; x < image->Width; ++x) {
        if (paletted) {
          dst[x] = image->Pixels[static_cast<int64_t>(y) * image->Pitch + x];
          continue;
        }
        uint8_t rgba[4];
        // Goes through ReadPixelRgba, so any plain layout ends up as blue, green, red bytes; alpha
        // is dropped.
        ReadPixelRgba(image, x, y, rgba);
        dst[x * 3 + 0] = rgba[2];
        dst[x * 3 + 1] = rgba[1];
        dst[x * 3 + 2] = rgba[0];
      }
    }
  }
  dib->Pitch = static_cast<int>(pitch);
  return 0;
}

}  // namespace

// Accepts a partly filled DIB and may be called twice, since the pointers are cleared after they
// are freed.
int ReleaseDibImage(DibImage* dib) {
  if (dib == nullptr) return -1;
  if (dib->Info != nullptr) UM_FREE(dib->Info);
  if (dib->Pixels != nullptr) UM_FREE(dib->Pixels);
  memset(dib, 0, sizeof(*dib));
  return 0;
}

int LoadRawImage(const ImageLoadSettings* settings, const char* fileName, const void* data, size_t size,
                 int sourceKind, int wantDib, int mirror, RawImage* outImage, DibImage* outDib) {
  RawImage local = {};
  // A caller that wants only a DIB may pass no image; the decoded one then lives in local and is
  // released before returning.
  RawImage* image = outImage != nullptr ? outImage : &local;
  memset(image, 0, sizeof(*image));
  if (wantDib && outDib == nullptr) return -1;
  if (!wantDib && outImage == nullptr) return -1;
  ImageLoadSettings current;
  if (settings == nullptr) {
    GetImageLoadSettings(&current);
    settings = &current;
  }
  StreamData stream;
  if (OpenImageSource(settings, fileName, data, size, sourceKind, &stream) != 0) return -1;
  int result = DecodeImageStream(settings, &stream, image);
  // Closed before the result is looked at, so a failed decode closes its source too.
  CloseImageSource(settings, sourceKind, &stream);
  if (result != 0) return -1;
  // Mirroring works on plain pixels, so a DXT image is expanded first. Only the value 1 asks for
  // it.
  if (mirror == 1 && (ExpandToPlainForm(image) != 0 || MirrorRawImage(image) != 0)) result = -1;
  if (result == 0 && settings->PremultiplyOnLoad) result = PremultiplyLoadedImage(settings, image);
  if (result == 0 && wantDib) result = MakeDibFromImage(image, outDib);
  // When a DIB is wanted the decoded image is just a step on the way, so it is released even on
  // success, and outImage comes back without a picture.
  if (result != 0 || wantDib) ReleaseRawImage(image);
  return result;
}

int LoadRawImagePair(const ImageLoadSettings* settings, const char* fileName, const void* data, size_t size,
                     int sourceKind, const void* alphaData, size_t alphaSize, int alphaSourceKind, int mirror,
                     RawImage* outImage, RawImage* outAlpha) {
  if (outImage == nullptr || outAlpha == nullptr) return -1;
  // Cleared up front, so that the results -1 and 1 leave an empty alpha image.
  memset(outAlpha, 0, sizeof(*outAlpha));
  ImageLoadSettings current;
  if (settings == nullptr) {
    GetImageLoadSettings(&current);
    settings = &current;
  }
  if (LoadRawImage(settings, fileName, data, size, sourceKind, 0, mirror, outImage, nullptr) != 0) return -1;
  // The result has three values: 0 for both images, 1 for the colour image alone and -1 for
  // neither. A missing or unreadable alpha image is thus no failure of the load.
  if (alphaSourceKind == ImageSourceKind_Memory) {
    return LoadRawImage(settings, nullptr, alphaData, alphaSize, ImageSourceKind_Memory, 0, mirror, outAlpha, nullptr) == 0
               ? 0
               : 1;
  }
  // A name for the alpha file can only be made from the colour image's file name, so a colour
  // image from memory has none to look for.
  if (alphaSourceKind != ImageSourceKind_File || sourceKind != ImageSourceKind_File || fileName == nullptr) return 1;
  size_t length = strlen(fileName);
  // Room for the two added characters and the terminator.
  char* alphaName = static_cast<char*>(UM_ALLOC(length + 3));
  if (alphaName == nullptr) return 1;
  MakeAlphaFileName(alphaName, fileName);
  int loaded = LoadRawImage(settings, alphaName, nullptr, 0, ImageSourceKind_File, 0, mirror, outAlpha, nullptr);
  UM_FREE(alphaName);
  return loaded == 0 ? 0 : 1;
}

int MakeAlphaFileName(char* out, const char* fileName) {
  if (out == nullptr || fileName == nullptr) return -1;
  int charset = GetEngineCharset();
  const char* dot = nullptr;
  for (const char* p = fileName; *p != '\0'; ++p) {
    // The second byte of a two-byte character is skipped, so it cannot be taken for a dot. The
    // test of p[1] keeps a cut-off character at the end from stepping over the terminator.
    if (IsDoubleByteLead(static_cast<unsigned char>(*p), charset) && p[1] != '\0') {
      ++p;
      continue;
    }
    if (*p == '.') dot = p;
  }
  // "cg.bmp" has a stem of 2 and becomes "cg_a.bmp"; without a dot the whole name is the stem and
  // "cg" becomes "cg_a".
  size_t stem = dot != nullptr ? static_cast<size_t>(dot - fileName) : strlen(fileName);
  memcpy(out, fileName, stem);
  out[stem] = '_';
  out[stem + 1] = 'a';
  // Copies the extension with its terminator, or just the terminator. out needs two characters
  // more than the name and its terminator, and must not overlap fileName.
  strcpy(out + stem + 2, fileName + stem);
  return 0;
}

// ---------------------------------------------------------------- Writers

int SaveRawImageBmp(const char* fileName, const RawImage* image) {
  if (fileName == nullptr) return -1;
  RawImage copy;
  const RawImage* plain = nullptr;
  int copied = 0;
  // From here on plain is either the caller's image or the expanded copy; copied decides at the
  // end whether copy is released.
  if (PlainImageFor(image, &copy, &plain, &copied) != 0) return -1;
  int paletted = plain->Format.BytesPerPixel == 1;
  int bits = paletted ? 8 : 24;
  int64_t pitch = PaddedPitch(plain->Width, bits);
  int64_t pixelBytes = CheckedBytes(pitch, plain->Height);
  // 14 bytes of file header and 40 of image header, then 256 palette entries of 4 bytes for 8-bit
  // images.
  int headerBytes = 54 + (paletted ? 1024 : 0);
  int result = -1;
  uint8_t* header = nullptr;
  uint8_t* pixels = nullptr;
  PlatformFile* file = nullptr;
  // The header stores the file's size in 32 bits, so larger images are refused. The chain of
  // branches ends in the common release below, whichever step failed.
  if (pixelBytes < 0 || pixelBytes + headerBytes > 0xFFFFFFFFll) {
    result = -1;
  } else if ((header = static_cast<uint8_t*>(UM_CALLOC(static_cast<size_t>(headerBytes)))) == nullptr) {
    result = WriteLogLine("BITMAPINFO構造体用メモリの確保に失敗しました\n");
  } else if ((pixels = static_cast<uint8_t*>(UM_CALLOC(static_cast<size_t>(pixelBytes)))) == nullptr) {
    result = WriteLogLine("グラフィック保存用メモリの確保に失敗しました\n");
  } else {
    header[0] = 'B';
    header[1] = 'M';
    PutLe32(header + 2, static_cast<uint32_t>(headerBytes + pixelBytes));
    PutLe32(header + 10, static_cast<uint32_t>(headerBytes));
    PutLe32(header + 14, 40);
    PutLe32(header + 18, static_cast<uint32_t>(plain->Width));
    PutLe32(header + 22, static_cast<uint32_t>(plain->Height));
    PutLe16(header + 26, 1);
    PutLe16(header + 28, static_cast<uint32_t>(bits));
    PutLe32(header + 34, static_cast<uint32_t>(pixelBytes));
    const PixelFormat& f = plain->Format;
    if (paletted) {
      // Three of the four bytes are copied; the reserved one stays 0 from the zeroed header.
      for (int i = 0; i < 256; ++i) memcpy(header + 54 + i * 4, f.PaletteEntries[i], 3);
    }
    for (int y = 0; y < plain->Height; ++y) {
      const uint8_t* src = plain->Pixels + static_cast<int64_t>(y) * plain->Pitch;
      // The positive height in the header means bottom-up, so the first source row goes last.
      uint8_t* dst = pixels + (plain->Height - 1 - y) * pitch;
      if (paletted) {
        memcpy(dst, src, static_cast<size_t>(plain->Width));
      } else if (f.BytesPerPixel == 3) {
        memcpy(dst, src, static_cast<size_t>(plain->Width) * 3);
      } else if (f.BytesPerPixel == 4) {
        for (int x = 0; x < plain->Width; ++x) memcpy(dst + x * 3, src + x * 4, 3);
      } else {
        // 16-bit channels move to 8 bits by shifting alone.
        auto to8 = [](uint32_t v, uint32_t mask, int shift, int width) -> uint8_t {
          if (width == 0) return 0;
          uint32_t c = (v & mask) >> shift;
          // A 5-bit 31 becomes 31 << 3 = 248, while BmpFieldTo8 would give 255. Channels wider
          // than 8 bits keep their top 8.
          return static_cast<uint8_t>(width >= 8 ? c >> (width - 8) : c << (8 - width));
        };
        for (int x = 0; x < plain->Width; ++x) {
          uint32_t v = Le16(src + x * 2);
          dst[x * 3 + 0] = to8(v, f.BlueMask, f.BlueShift, f.BlueBits);
          dst[x * 3 + 1] = to8(v, f.GreenMask, f.GreenShift, f.GreenBits);
          dst[x * 3 + 2] = to8(v, f.RedMask, f.RedShift, f.RedBits);
        }
      }
    }
    // Comes after all memory is allocated and filled, so running out of memory leaves an older
    // file of this name alone.
    PlatformFileDelete(fileName);
    file = PlatformFileOpen(fileName, PlatformFileMode_Write);
    if (file == nullptr) {
      result = WriteLogLine("ＢＭＰセーブ用ファイルのオープンに失敗しました\n");
    } else {
      int ok = PlatformFileWrite(file, header, static_cast<size_t>(headerBytes)) == headerBytes &&
               PlatformFileWrite(file, pixels, static_cast<size_t>(pixelBytes)) == pixelBytes;
      // The close stands first in the condition so that it runs even after a failed write; an
      // error on closing also makes the save fail.
      result = PlatformFileClose(file) == 0 && ok ? 0 : -1;
    }
  }
  if (header != nullptr) UM_FREE(header);
  if (pixels != nullptr) UM_FREE(pixels);
  if (copied) ReleaseRawImage(&copy);
  return result;
}

namespace {

// What FillRgbRow needs for each row. It only points to the image, so the image must stay until
// the writer has returned.
struct RowContext {
  const RawImage* Image;
  int WithAlpha;
};

// Called back by the PNG and JPEG writers for one row at a time. It writes 3 or 4 bytes per pixel
// in red, green, blue, alpha order, so the row buffer must hold width times that many.
int FillRgbRow(const void* context, int y, uint8_t* row) {
  const RowContext* c = static_cast<const RowContext*>(context);
  int step = c->WithAlpha ? 4 : 3;
  for (int x = 0; x < c->Image->Width; ++x) {
    uint8_t rgba[4];
    ReadPixelRgba(c->Image, x, y, rgba);
    memcpy(row + x * step, rgba, static_cast<size_t>(step));
  }
  return 0;
}

int WideToEnginePath(const char16_t* wide, char* out, int outSize) {
  if (wide == nullptr) return -1;
  // Paths use the system code page until the engine has chosen one, as the file layer does.
  int codePage = GetEngineCodePage() != 0 ? GetEngineCodePage() : 932;
  // The count of a successful conversion is turned into 0, so callers test for a single success
  // value.
  return ConvertWideToMultiByte(codePage, wide, out, outSize) < 0 ? -1 : 0;
}

// Size of the stack buffer in which the wide-name writers keep the converted path.
constexpr int WidePathBytes = 4096;

}  // namespace

int SaveRawImagePng(const char* fileName, const RawImage* image, int compressionLevel) {
  if (fileName == nullptr) return -1;
  RawImage copy;
  const RawImage* plain = nullptr;
  int copied = 0;
  if (PlainImageFor(image, &copy, &plain, &copied) != 0) return -1;
  // The file gets an alpha channel only if the pixel layout has alpha bits; rows then have 4 bytes
  // per pixel instead of 3.
  RowContext context = {plain, plain->Format.AlphaBits != 0};
  int result = WritePngFile(fileName, plain->Width, plain->Height, context.WithAlpha, compressionLevel, FillRgbRow, &context);
  // Released only now, because the row callback was reading from it during the write.
  if (copied) ReleaseRawImage(&copy);
  return result;
}

// Converts the name to the engine's code page and leaves the rest to SaveRawImagePng; a name that
// does not convert gives -1 before any file is touched.
int SaveRawImagePngWide(const char16_t* fileName, const RawImage* image, int compressionLevel) {
  char path[WidePathBytes];
  if (WideToEnginePath(fileName, path, sizeof(path)) != 0) return -1;
  return SaveRawImagePng(path, image, compressionLevel);
}

int SaveRawImageJpeg(const char* fileName, const RawImage* image, int quality) {
  if (fileName == nullptr) return -1;
  RawImage copy;
  const RawImage* plain = nullptr;
  int copied = 0;
  if (PlainImageFor(image, &copy, &plain, &copied) != 0) return -1;
  // JPEG has no alpha channel, so alpha is left out and the colours are written as stored, without
  // blending.
  RowContext context = {plain, 0};
  int result = WriteJpegFile(fileName, plain->Width, plain->Height, quality, FillRgbRow, &context);
  if (copied) ReleaseRawImage(&copy);
  return result;
}

int SaveRawImageJpegWide(const char16_t* fileName, const RawImage* image, int quality) {
  char path[WidePathBytes];
  if (WideToEnginePath(fileName, path, sizeof(path)) != 0) return -1;
  return SaveRawImageJpeg(path, image, quality);
}
