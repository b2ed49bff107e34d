// ----------------------------------------------------------------------------
// PlatformMp3 (Linux) - MPEG audio frames to PCM through libmpg123.
//
// Trust boundary: the frames were found by the caller, but their contents are untrusted;
// libmpg123 reads them only through our reader over the caller's memory, never past it.
// The stream summary frame and gapless trimming are left to the caller's count: every
// frame decodes to its full length, as the caller counted it.
// Depends on: UmMemory, libmpg123.
// ----------------------------------------------------------------------------
#include "../PlatformMp3.h"

#include <mpg123.h>
#include <sys/types.h>

#include <cstdio>
#include <cstring>

#include "../UmMemory.h"

struct Mp3Decoder {
  mpg123_handle* Handle;
  const uint8_t* Data;
  size_t Size;
  size_t Position;
  int Done;
};

namespace {

ssize_t Mp3MemoryRead(void* handle, void* buffer, size_t bytes) {
  Mp3Decoder* decoder = static_cast<Mp3Decoder*>(handle);
  size_t left = decoder->Size - decoder->Position;
  if (bytes > left) bytes = left;
  memcpy(buffer, decoder->Data + decoder->Position, bytes);
  decoder->Position += bytes;
  return static_cast<ssize_t>(bytes);
}

off_t Mp3MemorySeek(void* handle, off_t offset, int whence) {
  Mp3Decoder* decoder = static_cast<Mp3Decoder*>(handle);
  off_t base = whence == SEEK_CUR ? static_cast<off_t>(decoder->Position)
               : whence == SEEK_END ? static_cast<off_t>(decoder->Size) : 0;
  if ((offset < 0 && -offset > base) || (offset > 0 && offset > static_cast<off_t>(decoder->Size) - base)) return -1;
  decoder->Position = static_cast<size_t>(base + offset);
  return static_cast<off_t>(decoder->Position);
}

}  // namespace

int StartMp3Library() { return mpg123_init() == MPG123_OK ? 0 : -1; }

int StopMp3Library() { return 0; }

Mp3Decoder* OpenMp3Decoder(const uint8_t* frames, size_t size, int rate, int channels) {
  Mp3Decoder* decoder = static_cast<Mp3Decoder*>(UM_CALLOC(sizeof(Mp3Decoder)));
  if (decoder == nullptr) return nullptr;
  decoder->Data = frames;
  decoder->Size = size;
  int error = 0;
  decoder->Handle = mpg123_new(nullptr, &error);
  if (decoder->Handle == nullptr) {
    UM_FREE(decoder);
    return nullptr;
  }
  mpg123_handle* h = decoder->Handle;
  long flags = 0;
  double unused = 0;
  mpg123_getparam(h, MPG123_FLAGS, &flags, &unused);
  flags = (flags & ~MPG123_GAPLESS) | MPG123_QUIET;
  if (mpg123_param(h, MPG123_FLAGS, flags, 0) != MPG123_OK || mpg123_format_none(h) != MPG123_OK ||
      mpg123_format(h, rate, channels == 1 ? MPG123_MONO : MPG123_STEREO, MPG123_ENC_SIGNED_16) != MPG123_OK ||
      mpg123_replace_reader_handle(h, Mp3MemoryRead, Mp3MemorySeek, nullptr) != MPG123_OK ||
      mpg123_open_handle(h, decoder) != MPG123_OK) {
    mpg123_delete(h);
    UM_FREE(decoder);
    return nullptr;
  }
  return decoder;
}

int Mp3DecodePcm(Mp3Decoder* decoder, void* out, int bytes) {
  if (decoder->Done || bytes <= 0) return 0;
  // A format notice and empty reads may come before the first samples.
  for (int attempt = 0; attempt < 1024; ++attempt) {
    size_t done = 0;
    int result = mpg123_read(decoder->Handle, static_cast<unsigned char*>(out), static_cast<size_t>(bytes), &done);
    if (done > 0) return static_cast<int>(done);
    if (result == MPG123_NEW_FORMAT || result == MPG123_OK) continue;
    decoder->Done = 1;
    return result == MPG123_DONE ? 0 : -1;
  }
  decoder->Done = 1;
  return -1;
}

int CloseMp3Decoder(Mp3Decoder* decoder) {
  if (decoder == nullptr) return -1;
  mpg123_close(decoder->Handle);
  mpg123_delete(decoder->Handle);
  UM_FREE(decoder);
  return 0;
}
