// ----------------------------------------------------------------------------
// UmUseCLib (Linux) - PNG through libpng 1.6 and JPEG through libjpeg-turbo.
//
// Trust boundary: the libraries parse the untrusted bytes; we feed them only the bytes
// the stream really has, bound the output size before allocating, and turn every library
// error into -1 through setjmp/longjmp (never a process exit). Anything that must survive
// the long jump lives in memory (a struct), not in locals.
// Depends on: UmMemory, UmLog, UmBaseImage (the refusal reason), UmStream, PlatformFile,
// libpng, libjpeg.
// The image loader (UmImageLoad) calls these decoders: nothing here may call back into it.
// ----------------------------------------------------------------------------
#include "../UmUseCLib.h"

#include <png.h>
#include <setjmp.h>

#include <cstdio>
#include <cstring>

#include <jerror.h>
#include <jpeglib.h>

#include "../PlatformFile.h"
#include "../UmLog.h"
#include "../UmMemory.h"
#include "../UmStream.h"

// ---------------------------------------------------------------- PNG reading

namespace {

const uint8_t PngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// Shared by the read callback, which reaches it through libpng's io pointer, and the error branch
// of DecodePngImage, which frees whichever of Pixels and Rows is set. Left is what the stream
// still holds beyond the bytes already handed over.
struct PngReadState {
  StreamData* Stream;
  int64_t Left;
  uint8_t* Pixels;
  png_bytep* Rows;
};

// Red and blue change places in a row of 3- or 4-byte pixels.
void SwapRedBlue(uint8_t* row, png_uint_32 width, int channels) {
  if (channels == 4) {
    for (png_uint_32 x = 0; x < width; ++x) {
      // The masks assume a little-endian load: bytes 10 20 30 40 (hex) load as 0x40302010, the
      // second and fourth stay, the others trade places, and 30 20 10 40 is stored. memcpy is used
      // because a row carries no alignment promise for uint32_t.
      uint32_t v;
      memcpy(&v, row + x * 4, 4);
      v = (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
      memcpy(row + x * 4, &v, 4);
    }
  } else if (channels == 3) {
    for (png_uint_32 x = 0; x < width; ++x) {
      uint8_t red = row[x * 3];
      row[x * 3] = row[x * 3 + 2];
      row[x * 3 + 2] = red;
    }
  }
}

// libpng gives this callback no way to return a failure, so a short read has to leave through
// png_error, which does not come back. With 10 bytes left, a request for 16 is refused before the
// stream is touched.
void PngReadFromStream(png_structp png, png_bytep data, png_size_t length) {
  PngReadState* state = static_cast<PngReadState*>(png_get_io_ptr(png));
  if (static_cast<int64_t>(length) > state->Left ||
      state->Stream->Functions.Read(data, 1, length, state->Stream->Handle) != length) {
    png_error(png, "Read Error");
  }
  state->Left -= static_cast<int64_t>(length);
}

// A library error: the reason for the log, then back to the decoder's setjmp.
[[noreturn]] void PngRefuse(png_structp png, png_const_charp message) {
  // Recorded before the jump, since the error branch that the jump reaches no longer has the
  // message.
  RefuseImage(message);
  png_longjmp(png, 1);
}

// The library's warnings go to the log, not to stderr.
void PngWarn(png_structp, png_const_charp message) { WriteLogFormat("libpng: %s", message != nullptr ? message : ""); }

}  // namespace

// Answers 0 with out filled, or -1 with out untouched. The rows come out top first and without
// padding, as palette indices, gray, blue-green-red or blue-green-red-alpha, always 8 bits a
// channel; the pixel block comes from UM_ALLOC and passes to the caller.
int DecodePngImage(StreamData* stream, RawImage* out) {
  uint8_t signature[8];
  // A stream that is not a PNG is turned away here without a recorded reason, before any library
  // object exists.
  if (stream->Functions.Read(signature, 1, 8, stream->Handle) != 8 || memcmp(signature, PngSignature, 8) != 0) return -1;
  // libpng checks the signature itself and is not told that it was already read, so it must start
  // from the first byte. The bytes left are counted after this seek for the same reason.
  if (stream->Functions.Seek(stream->Handle, 0, 0) != 0) return -1;
  PngReadState state = {stream, StreamBytesLeft(stream), nullptr, nullptr};
  if (state.Left < 0) return -1;

  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngRefuse, PngWarn);
  if (png == nullptr) return -1;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return -1;
  }
  // Errors raised by the calls below come back here. The pointers in state start as null and are
  // set only by a successful allocation, so this one branch serves a failure at any stage.
  if (setjmp(png_jmpbuf(png))) {
    if (state.Pixels != nullptr) UM_FREE(state.Pixels);
    if (state.Rows != nullptr) UM_FREE(state.Rows);
    png_destroy_read_struct(&png, &info, nullptr);
    return -1;
  }
  png_set_read_fn(png, &state, PngReadFromStream);
  png_read_info(png, info);
  png_uint_32 width = 0, height = 0;
  int bitDepth = 0, colorType = 0;
  png_get_IHDR(png, info, &width, &height, &bitDepth, &colorType, nullptr, nullptr, nullptr);
  // The transforms from here to png_read_update_info bring all colour types to 8 bits a channel;
  // 16-bit samples keep their high byte.
  png_set_strip_16(png);
  // Gives each index or sample of 1, 2 or 4 bits a byte of its own: a 4-bit palette row of 5
  // pixels takes 3 bytes in the file and 5 in memory.
  png_set_packing(png);
  png_set_packswap(png);
  int expanded = 0;
  int hasTrns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  // Expanding scales low-depth gray to the full range (a 1-bit 1 becomes 255) and turns tRNS into
  // an alpha channel. A palette picture with tRNS therefore stops being a palette picture, which
  // the expanded flag remembers for the choice of format below.
  if ((colorType == PNG_COLOR_TYPE_GRAY && bitDepth <= 8) || hasTrns) {
    png_set_expand(png);
    expanded = 1;
  }
  // Gray with alpha (its own channel, or a transparent gray from tRNS) becomes blue, green,
  // red, alpha: the alpha is what shadows and masks are drawn with.
  int grayAlpha = colorType == PNG_COLOR_TYPE_GRAY_ALPHA || (colorType == PNG_COLOR_TYPE_GRAY && hasTrns);
  if (grayAlpha) png_set_gray_to_rgb(png);
  // Blue-green-red order is made here, row by row while the row is still in the cache;
  // measured cheaper than the library's own swap.
  int passes = png_set_interlace_handling(png);
  // Must follow all the png_set calls: only after it do the row size and channel count describe
  // the transformed rows rather than those in the file.
  png_read_update_info(png, info);
  size_t rowBytes = png_get_rowbytes(png, info);
  int channels = png_get_channels(png, info);
  // Dividing the limit by the height, instead of multiplying, keeps the test itself from
  // overflowing; once it passes, rowBytes * height is within the limit. The INT32_MAX tests cover
  // the int fields of RawImage.
  if (width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX || rowBytes == 0 ||
      rowBytes > static_cast<size_t>(ImageMaxPixelBytes / height) || rowBytes > INT32_MAX) {
    png_error(png, "Image too large");
  }
  state.Pixels = static_cast<uint8_t*>(UM_ALLOC(rowBytes * height));
  state.Rows = static_cast<png_bytep*>(UM_ALLOC(sizeof(png_bytep) * height));
  // One test for both: if just one allocation worked, the error branch frees that one.
  if (state.Pixels == nullptr || state.Rows == nullptr) png_error(png, "Out of memory");
  for (png_uint_32 y = 0; y < height; ++y) state.Rows[y] = state.Pixels + y * rowBytes;
  // Gray made into colour has equal red and blue: nothing to swap.
  int colour = channels >= 3 && !grayAlpha;
  // An interlaced picture is built up over several passes that revisit the same rows, so all rows
  // must be present together and red and blue may change places only after the last pass.
  if (passes > 1) {
    png_read_image(png, state.Rows);
    for (png_uint_32 y = 0; y < height && colour; ++y) SwapRedBlue(state.Rows[y], width, channels);
  } else {
    for (png_uint_32 y = 0; y < height; ++y) {
      png_read_row(png, state.Rows[y], nullptr);
      if (colour) SwapRedBlue(state.Rows[y], width, channels);
    }
  }
  // Reads on through the end chunk, so a file cut off after its pixel data still fails, and the
  // pixels are freed in the error branch.
  png_read_end(png, nullptr);

  PixelFormat format;
  // Still indices, one byte each. The palette is copied now because it belongs to info, which is
  // destroyed at the end.
  if (colorType == PNG_COLOR_TYPE_PALETTE && !expanded) {
    FormatPalette8(&format);
    // Indices beyond the file's own palette then find zeros instead of leftover stack bytes.
    memset(format.PaletteEntries, 0, sizeof(format.PaletteEntries));
    png_colorp palette = nullptr;
    int entries = 0;
    if (png_get_PLTE(png, info, &palette, &entries) != 0) {
      for (int i = 0; i < entries && i < 256; ++i) {
        format.PaletteEntries[i][0] = palette[i].blue;
        format.PaletteEntries[i][1] = palette[i].green;
        format.PaletteEntries[i][2] = palette[i].red;
      }
    }
  } else if (channels == 4) {
    FormatArgb8(&format);
  } else if (channels == 3) {
    FormatRgb24(&format);
  } else if (channels == 1) {
    FormatGray8(&format);
  } else {
    png_error(png, "Unexpected channel count");
  }
  // The last possible png_error is behind us. out is filled only from here, and the pixels change
  // owner without a copy.
  UM_FREE(state.Rows);
  state.Rows = nullptr;
  out->Format = format;
  out->Width = static_cast<int>(width);
  out->Height = static_cast<int>(height);
  out->Pitch = static_cast<int>(rowBytes);
  out->Pixels = state.Pixels;
  out->MipCount = 0;
  out->CubeFaces = 0;
  png_destroy_read_struct(&png, &info, nullptr);
  return 0;
}

// ---------------------------------------------------------------- JPEG reading

namespace {

constexpr size_t JpegSourceBufferBytes = 4096;

// Base has to stay the first member: the library knows only a jpeg_error_mgr pointer, and
// JpegErrorExit casts it back to reach Jump.
struct JpegErrorManager {
  jpeg_error_mgr Base;
  jmp_buf Jump;
  uint8_t* Pixels;  // freed when a library error jumps back
};

// The library's warnings ("Corrupt JPEG data: ...") go to the log, not to stderr; as before,
// the library passes on only the first of a picture's warnings.
void JpegLogMessage(j_common_ptr cinfo) {
  char message[JMSG_LENGTH_MAX];
  cinfo->err->format_message(cinfo, message);
  WriteLogFormat("libjpeg: %s", message);
}

// libjpeg requires that error_exit never returns. The message is formatted first, while cinfo
// still holds the error's code and parameters.
void JpegErrorExit(j_common_ptr cinfo) {
  char message[JMSG_LENGTH_MAX];
  cinfo->err->format_message(cinfo, message);
  RefuseImage(message);
  longjmp(reinterpret_cast<JpegErrorManager*>(cinfo->err)->Jump, 1);
}

// Base comes first so that cinfo->src can be cast back to the whole struct. The struct lives in
// the library's permanent pool, so jpeg_destroy_decompress releases it with everything else.
struct JpegStreamSource {
  jpeg_source_mgr Base;
  StreamData* Stream;
  int64_t Left;
  int StartOfFile;
  int RanOut;  // the data ended before the image did
  JOCTET Buffer[JpegSourceBufferBytes];
};

void JpegInitSource(j_decompress_ptr cinfo) { reinterpret_cast<JpegStreamSource*>(cinfo->src)->StartOfFile = 1; }

// Called when the library has used up the buffer. It always supplies at least two bytes and
// answers TRUE, so decoding is never suspended.
boolean JpegFillInputBuffer(j_decompress_ptr cinfo) {
  JpegStreamSource* source = reinterpret_cast<JpegStreamSource*>(cinfo->src);
  size_t want = source->Left < static_cast<int64_t>(JpegSourceBufferBytes) ? static_cast<size_t>(source->Left)
                                                                             : JpegSourceBufferBytes;
  size_t got = want > 0 ? source->Stream->Functions.Read(source->Buffer, 1, want, source->Stream->Handle) : 0;
  if (got == 0) {
    // Nothing at all on the first fill is an error and jumps out. Later, WARNMS returns and
    // decoding goes on, with RanOut telling DecodeJpegImage about it afterwards.
    if (source->StartOfFile) ERREXIT(cinfo, JERR_INPUT_EMPTY);
    WARNMS(cinfo, JWRN_JPEG_EOF);
    source->RanOut = 1;
    // A fake end-of-image marker ends a truncated file instead of waiting for more.
    source->Buffer[0] = 0xFF;
    source->Buffer[1] = JPEG_EOI;
    got = 2;
  } else {
    source->Left -= static_cast<int64_t>(got);
  }
  source->Base.next_input_byte = source->Buffer;
  source->Base.bytes_in_buffer = got;
  source->StartOfFile = 0;
  return TRUE;
}

// Skips by reading, not seeking, so Left stays right. With 100 bytes buffered and 250 to skip, the
// first 100 are dropped, the buffer is refilled, and the pointer moves on by the other 150.
void JpegSkipInputData(j_decompress_ptr cinfo, long count) {
  if (count <= 0) return;
  jpeg_source_mgr* source = cinfo->src;
  while (count > static_cast<long>(source->bytes_in_buffer)) {
    count -= static_cast<long>(source->bytes_in_buffer);
    JpegFillInputBuffer(cinfo);
  }
  source->next_input_byte += count;
  source->bytes_in_buffer -= static_cast<size_t>(count);
}

// Nothing to release: the stream is the caller's and the buffer is in the library's pool. The
// library calls this pointer without testing it, so it must be set.
void JpegTermSource(j_decompress_ptr) {}

// One row of cyan, magenta, yellow, black bytes as blue, green, red: each colour is what its
// ink and the black leave of white.
void CmykRowToBgr(const JSAMPLE* in, uint8_t* out, JDIMENSION width, bool inverted) {
  for (JDIMENSION x = 0; x < width; ++x, in += 4, out += 3) {
    int c = in[0], m = in[1], y = in[2], k = in[3];
    // After this step 255 means no ink in both cases, so the formula below serves both kinds of
    // file.
    if (!inverted) {
      c = 255 - c;
      m = 255 - m;
      y = 255 - y;
      k = 255 - k;
    }
    // Adding 127 rounds to nearest. A cyan of 55 and a black of 127, not inverted, become 200 and
    // 128, and red is (25600 + 127) / 255 = 100.
    out[0] = static_cast<uint8_t>((y * k + 127) / 255);
    out[1] = static_cast<uint8_t>((m * k + 127) / 255);
    out[2] = static_cast<uint8_t>((c * k + 127) / 255);
  }
}

}  // namespace

// Answers 0 with rows of gray or blue-green-red bytes, top first and unpadded, in a UM_ALLOC block
// that passes to the caller. out is written only after the whole picture has decoded.
int DecodeJpegImage(StreamData* stream, RawImage* out) {
  uint8_t first = 0;
  // Only the first marker byte is tested here; jpeg_read_header checks the rest, which is why the
  // stream goes back to its start.
  if (stream->Functions.Read(&first, 1, 1, stream->Handle) != 1 || first != 0xFF) return -1;
  if (stream->Functions.Seek(stream->Handle, 0, 0) != 0) return -1;
  int64_t left = StreamBytesLeft(stream);
  if (left < 0) return -1;

  jpeg_decompress_struct cinfo;
  JpegErrorManager error;
  cinfo.err = jpeg_std_error(&error.Base);
  error.Base.error_exit = JpegErrorExit;
  error.Base.output_message = JpegLogMessage;
  error.Pixels = nullptr;
  // Set up before jpeg_create_decompress, because that call can already report an error.
  if (setjmp(error.Jump)) {
    if (error.Pixels != nullptr) UM_FREE(error.Pixels);
    jpeg_destroy_decompress(&cinfo);
    return -1;
  }
  jpeg_create_decompress(&cinfo);
  JpegStreamSource* source = static_cast<JpegStreamSource*>(
      (*cinfo.mem->alloc_small)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_PERMANENT, sizeof(JpegStreamSource)));
  source->Base.init_source = JpegInitSource;
  source->Base.fill_input_buffer = JpegFillInputBuffer;
  source->Base.skip_input_data = JpegSkipInputData;
  source->Base.resync_to_restart = jpeg_resync_to_restart;
  source->Base.term_source = JpegTermSource;
  // An empty buffer makes the library call JpegFillInputBuffer for its very first byte.
  source->Base.bytes_in_buffer = 0;
  source->Base.next_input_byte = nullptr;
  source->Stream = stream;
  source->Left = left;
  source->StartOfFile = 1;
  source->RanOut = 0;
  cinfo.src = &source->Base;

  jpeg_read_header(&cinfo, TRUE);
  // CMYK and YCCK pictures come from the library as CMYK and are made RGB here.
  bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  if (cmyk) cinfo.out_color_space = JCS_CMYK;
#ifdef JCS_EXTENSIONS
  // Asking the library for blue, green, red directly gives the same bytes as reordering.
  if (cinfo.out_color_space == JCS_RGB) cinfo.out_color_space = JCS_EXT_BGR;
#endif
  // Gives the output size and component count before decoding starts, so that an oversized picture
  // is refused before its memory is taken.
  jpeg_calc_output_dimensions(&cinfo);
  int components = cinfo.output_components;
  if (cmyk && components != 4) components = 0;
  // CMYK rows arrive with four bytes a pixel but are stored with three: 100 pixels make a pitch of
  // 300, not 400. The product is 64-bit so that it cannot wrap.
  int64_t pitch = int64_t(cinfo.output_width) * (cmyk ? 3 : components);
  if ((components != 1 && components != 3 && !cmyk) || components == 0 || cinfo.output_height == 0 || pitch <= 0 ||
      pitch > ImageMaxPixelBytes / cinfo.output_height) {
    jpeg_destroy_decompress(&cinfo);
    return RefuseImage("unsupported JPEG colour components");
  }
  jpeg_start_decompress(&cinfo);
  error.Pixels = static_cast<uint8_t*>(UM_ALLOC(static_cast<size_t>(pitch * cinfo.output_height)));
  if (error.Pixels == nullptr) {
    jpeg_destroy_decompress(&cinfo);
    return -1;
  }
  if (cmyk) {
    // Adobe's files (the ones with its marker) store the inks inverted: 255 means no ink.
    bool inverted = cinfo.saw_Adobe_marker;
    // A scratch row for the four-byte pixels. It is in the image pool, which
    // jpeg_finish_decompress empties, so it must not be used after that call.
    JSAMPARRAY row = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                                cinfo.output_width * 4, 1);
    while (cinfo.output_scanline < cinfo.output_height) {
      // Taken before the read, because jpeg_read_scanlines advances output_scanline.
      uint8_t* out = error.Pixels + cinfo.output_scanline * pitch;
      jpeg_read_scanlines(&cinfo, row, 1);
      CmykRowToBgr(row[0], out, cinfo.output_width, inverted);
    }
  } else {
    while (cinfo.output_scanline < cinfo.output_height) {
      JSAMPROW rows[4];
      int count = 0;
      // Offers up to four rows, fewer at the bottom: a height of 10 can go as 4, 4, 2. The library
      // may deliver fewer than offered, so each round starts again from output_scanline.
      for (; count < 4 && cinfo.output_scanline + count < cinfo.output_height; ++count) {
        rows[count] = error.Pixels + (cinfo.output_scanline + count) * pitch;
      }
      jpeg_read_scanlines(&cinfo, rows, static_cast<JDIMENSION>(count));
    }
  }
  // Reads on to the end-of-image marker and may itself run out of data, so RanOut is final only
  // after this call.
  jpeg_finish_decompress(&cinfo);
  if (source->RanOut) {
    // A cut file decodes to a grey tail; it is refused rather than shown half-made.
    UM_FREE(error.Pixels);
    jpeg_destroy_decompress(&cinfo);
    return RefuseImage("truncated JPEG data");
  }
#ifndef JCS_EXTENSIONS
  // Rows have no padding, so the whole block can be walked as one run of pixels. CMYK pictures
  // have four components here and are left out, being in the right order already.
  if (components == 3) {
    for (int64_t i = 0; i < pitch * cinfo.output_height; i += 3) {
      uint8_t red = error.Pixels[i];
      error.Pixels[i] = error.Pixels[i + 2];
      error.Pixels[i + 2] = red;
    }
  }
#endif

  PixelFormat format;
  // CMYK also takes the second branch: components is 4, but the stored pixels have three bytes.
  if (components == 1) {
    FormatGray8(&format);
  } else {
    FormatRgb24(&format);
  }
  out->Format = format;
  out->Width = static_cast<int>(cinfo.output_width);
  out->Height = static_cast<int>(cinfo.output_height);
  out->Pitch = static_cast<int>(pitch);
  out->Pixels = error.Pixels;
  out->MipCount = 0;
  out->CubeFaces = 0;
  jpeg_destroy_decompress(&cinfo);
  return 0;
}

// ---------------------------------------------------------------- PNG writing

namespace {

// What the error branch of WritePngFile must release; each pointer is null while there is nothing
// to free or close.
struct PngWriteState {
  PlatformFile* File;
  uint8_t* Row;
};

void PngWriteToFile(png_structp png, png_bytep data, png_size_t length) {
  PngWriteState* state = static_cast<PngWriteState*>(png_get_io_ptr(png));
  if (PlatformFileWrite(state->File, data, length) != static_cast<int64_t>(length)) png_error(png, "Write Error");
}

// PngWriteToFile holds nothing back, so there is nothing to flush. The function must still be
// passed: given null, libpng may fall back to its own flush, which takes the io pointer for a
// FILE.
void PngFlushFile(png_structp) {}

}  // namespace

// Pulls the picture from rows, one call for each y from 0 up, and writes it as it comes, so only
// one row is in memory. No swap is set up, so rows must deliver red first, unlike the order
// DecodePngImage produces. Answers 0 only if the close succeeded too.
int WritePngFile(const char* path, int width, int height, int withAlpha, int compressionLevel, ImageRowSource rows,
                 const void* context) {
  if (path == nullptr || width <= 0 || height <= 0 || rows == nullptr) return -1;
  PngWriteState state = {nullptr, nullptr};
  // With no error function given, libpng's default one ends in the same long jump to the setjmp
  // below.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, PngWarn);
  if (png == nullptr) return -1;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return -1;
  }
  if (setjmp(png_jmpbuf(png))) {
    if (state.Row != nullptr) UM_FREE(state.Row);
    if (state.File != nullptr) PlatformFileClose(state.File);
    png_destroy_write_struct(&png, &info);
    return WriteLogFormatRaw("ＰＮＧファイルの書き出しに失敗しました %s\n", path);
  }
  state.File = PlatformFileOpen(path, PlatformFileMode_Write);
  if (state.File == nullptr) png_error(png, "Cannot open the file");
  // Four bytes a pixel whether or not there is alpha; without it the library reads only the first
  // three for each pixel.
  state.Row = static_cast<uint8_t*>(UM_ALLOC(static_cast<size_t>(width) * 4));
  if (state.Row == nullptr) png_error(png, "Out of memory");
  png_set_write_fn(png, &state, PngWriteToFile, PngFlushFile);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_set_compression_level(png, compressionLevel);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               withAlpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) {
    // A non-zero answer from the row source abandons the file through the error branch.
    if (rows(context, y, state.Row) != 0) png_error(png, "Row Error");
    png_write_row(png, state.Row);
  }
  png_write_end(png, info);
  UM_FREE(state.Row);
  state.Row = nullptr;
  // The close result counts, since a write error may surface only there.
  int closed = PlatformFileClose(state.File);
  state.File = nullptr;
  png_destroy_write_struct(&png, &info);
  return closed == 0 ? 0 : -1;
}

// ---------------------------------------------------------------- JPEG writing

namespace {

constexpr size_t JpegDestinationBufferBytes = 65536;

// Base comes first for the cast from cinfo->dest. File is borrowed: WriteJpegFile closes it, on
// success and on error.
struct JpegFileDestination {
  jpeg_destination_mgr Base;
  PlatformFile* File;
  JOCTET Buffer[JpegDestinationBufferBytes];
};

void JpegInitDestination(j_compress_ptr cinfo) {
  JpegFileDestination* destination = reinterpret_cast<JpegFileDestination*>(cinfo->dest);
  destination->Base.next_output_byte = destination->Buffer;
  destination->Base.free_in_buffer = JpegDestinationBufferBytes;
}

// Called when the buffer is full. By libjpeg's rule the whole buffer is written, whatever
// free_in_buffer says at that moment, and both fields are then reset.
boolean JpegEmptyOutputBuffer(j_compress_ptr cinfo) {
  JpegFileDestination* destination = reinterpret_cast<JpegFileDestination*>(cinfo->dest);
  if (PlatformFileWrite(destination->File, destination->Buffer, JpegDestinationBufferBytes) !=
      static_cast<int64_t>(JpegDestinationBufferBytes)) {
    ERREXIT(cinfo, JERR_FILE_WRITE);
  }
  destination->Base.next_output_byte = destination->Buffer;
  destination->Base.free_in_buffer = JpegDestinationBufferBytes;
  return TRUE;
}

// Called by jpeg_finish_compress to write the partly filled last buffer: with 60000 bytes free,
// 65536 - 60000 = 5536 are written. After an error it is not called.
void JpegTermDestination(j_compress_ptr cinfo) {
  JpegFileDestination* destination = reinterpret_cast<JpegFileDestination*>(cinfo->dest);
  size_t used = JpegDestinationBufferBytes - destination->Base.free_in_buffer;
  if (used > 0 && PlatformFileWrite(destination->File, destination->Buffer, used) != static_cast<int64_t>(used)) {
    ERREXIT(cinfo, JERR_FILE_WRITE);
  }
}

// Base first again, for the cast in JpegWriteErrorExit. File and Row sit beside the jump buffer so
// that the error branch can release them.
struct JpegWriteErrorManager {
  jpeg_error_mgr Base;
  jmp_buf Jump;
  PlatformFile* File;
  uint8_t* Row;
};

void JpegWriteErrorExit(j_common_ptr cinfo) { longjmp(reinterpret_cast<JpegWriteErrorManager*>(cinfo->err)->Jump, 1); }

}  // namespace

// Works row by row like WritePngFile, with three bytes a pixel, red first. Sizes over the
// library's limit are turned away before the file is opened.
int WriteJpegFile(const char* path, int width, int height, int quality, ImageRowSource rows, const void* context) {
  if (path == nullptr || width <= 0 || height <= 0 || width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION ||
      rows == nullptr) {
    return -1;
  }
  jpeg_compress_struct cinfo;
  JpegWriteErrorManager error;
  cinfo.err = jpeg_std_error(&error.Base);
  error.Base.error_exit = JpegWriteErrorExit;
  error.Base.output_message = JpegLogMessage;
  error.File = nullptr;
  error.Row = nullptr;
  // Reached from library errors and from the ERREXIT calls in this function and in the destination
  // callbacks alike.
  if (setjmp(error.Jump)) {
    if (error.Row != nullptr) UM_FREE(error.Row);
    if (error.File != nullptr) PlatformFileClose(error.File);
    jpeg_destroy_compress(&cinfo);
    return WriteLogFormatRaw("ＪＰＥＧファイルの書き出しに失敗しました %s\n", path);
  }
  jpeg_create_compress(&cinfo);
  error.File = PlatformFileOpen(path, PlatformFileMode_Write);
  if (error.File == nullptr) ERREXIT(&cinfo, JERR_FILE_WRITE);
  error.Row = static_cast<uint8_t*>(UM_ALLOC(static_cast<size_t>(width) * 3));
  if (error.Row == nullptr) ERREXIT(&cinfo, JERR_OUT_OF_MEMORY);
  // In the permanent pool, so it lasts until jpeg_destroy_compress; cinfo.dest points into it
  // until then.
  JpegFileDestination* destination = static_cast<JpegFileDestination*>((*cinfo.mem->alloc_large)(
      reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_PERMANENT, sizeof(JpegFileDestination)));
  destination->Base.init_destination = JpegInitDestination;
  destination->Base.empty_output_buffer = JpegEmptyOutputBuffer;
  destination->Base.term_destination = JpegTermDestination;
  destination->File = error.File;
  cinfo.dest = &destination->Base;
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // Needs in_color_space to be set already, and resets the quantization tables, so the quality has
  // to come after it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  for (int y = 0; y < height; ++y) {
    if (rows(context, y, error.Row) != 0) ERREXIT(&cinfo, JERR_BAD_STATE);
    JSAMPROW row = error.Row;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  // Writes the last buffer through JpegTermDestination, so it must come before the file is closed;
  // a failed write here still jumps to the error branch, with File and Row set.
  jpeg_finish_compress(&cinfo);
  UM_FREE(error.Row);
  error.Row = nullptr;
  int closed = PlatformFileClose(error.File);
  error.File = nullptr;
  jpeg_destroy_compress(&cinfo);
  return closed == 0 ? 0 : -1;
}
