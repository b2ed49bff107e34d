// ----------------------------------------------------------------------------
// UmUseCLibOgg (Linux) - Ogg Vorbis through libvorbisfile.
//
// Trust boundary: libvorbisfile parses the untrusted bytes; it reads them only through the
// caller's StreamData, and we hand out only whole frames of the format announced at open.
// A chained stream whose later part changes channels or rate ends where the change begins.
// Depends on: UmMemory, UmFile (StreamData), libvorbisfile.
// ----------------------------------------------------------------------------
#include "../UmUseCLibOgg.h"

#include <vorbis/vorbisfile.h>

#include <cmath>
#include <cstring>

#include "../UmMemory.h"

struct VorbisDecoder {
  OggVorbis_File File;
  StreamData Source;
  int Channels;
  int Rate;
};

namespace {

// Holes (lost pages) are skipped; they make the library return early, this many times at most.
constexpr int MaxHolesPerRead = 64;

size_t VorbisStreamRead(void* buffer, size_t size, size_t count, void* source) {
  StreamData* stream = static_cast<StreamData*>(source);
  if (size == 0 || count == 0) return 0;
  size_t bytes = stream->Functions.Read(buffer, 1, size * count, stream->Handle);
  return bytes / size;
}

int VorbisStreamSeek(void* source, ogg_int64_t offset, int whence) {
  StreamData* stream = static_cast<StreamData*>(source);
  return stream->Functions.Seek(stream->Handle, offset, whence) == 0 ? 0 : -1;
}

long VorbisStreamTell(void* source) {
  StreamData* stream = static_cast<StreamData*>(source);
  return static_cast<long>(stream->Functions.Tell(stream->Handle));
}

// The caller owns the source: the library must not close it.
int VorbisStreamClose(void*) { return 0; }

VorbisDecoder* OpenDecoder(const StreamData* source) {
  VorbisDecoder* decoder = static_cast<VorbisDecoder*>(UM_CALLOC(sizeof(VorbisDecoder)));
  if (decoder == nullptr) return nullptr;
  decoder->Source = *source;
  ov_callbacks callbacks = {VorbisStreamRead, VorbisStreamSeek, VorbisStreamClose, VorbisStreamTell};
  if (ov_open_callbacks(&decoder->Source, &decoder->File, nullptr, 0, callbacks) != 0) {
    UM_FREE(decoder);
    return nullptr;
  }
  vorbis_info* info = ov_info(&decoder->File, -1);
  if (info == nullptr || info->channels < 1 || info->rate < 1 || info->rate > 0x7FFFFFFF) {
    ov_clear(&decoder->File);
    UM_FREE(decoder);
    return nullptr;
  }
  decoder->Channels = info->channels;
  decoder->Rate = static_cast<int>(info->rate);
  return decoder;
}

int Info(VorbisDecoder* decoder, int* channels, int* rate) {
  *channels = decoder->Channels;
  *rate = decoder->Rate;
  return 0;
}

int64_t PcmTotal(VorbisDecoder* decoder) {
  ogg_int64_t total = ov_pcm_total(&decoder->File, -1);
  return total < 0 ? -1 : static_cast<int64_t>(total);
}

// 1 when the link just read from has the format announced at open.
int SameFormat(VorbisDecoder* decoder, int link) {
  vorbis_info* info = ov_info(&decoder->File, link);
  return info != nullptr && info->channels == decoder->Channels && info->rate == decoder->Rate;
}

int ReadInteger(VorbisDecoder* decoder, void* out, int bytes, int bytesPerSample) {
  int frameBytes = decoder->Channels * bytesPerSample;
  int length = bytes - bytes % frameBytes;
  if (length <= 0) return 0;
  for (int holes = 0; holes < MaxHolesPerRead; ++holes) {
    int link = 0;
    long got = ov_read(&decoder->File, static_cast<char*>(out), length, 0, bytesPerSample,
                       bytesPerSample == 1 ? 0 : 1, &link);
    if (got == OV_HOLE) continue;
    if (got < 0) return -1;
    if (got > 0 && !SameFormat(decoder, link)) return 0;
    return static_cast<int>(got);
  }
  return -1;
}

int ClampRound(float value, float scale, int low, int high) {
  float scaled = value * scale;
  if (!(scaled == scaled)) return 0;
  long rounded = lrintf(scaled < -1e9f ? -1e9f : scaled > 1e9f ? 1e9f : scaled);
  return static_cast<int>(rounded < low ? low : rounded > high ? high : rounded);
}

// Float samples scaled, rounded to nearest and clamped the way the integer reader does it,
// so both readers give the same bytes.
int ReadFloat(VorbisDecoder* decoder, void* out, int bytes, int bytesPerSample) {
  int frameBytes = decoder->Channels * bytesPerSample;
  int frames = bytes / frameBytes;
  if (frames <= 0) return 0;
  for (int holes = 0; holes < MaxHolesPerRead; ++holes) {
    float** channels = nullptr;
    int link = 0;
    long got = ov_read_float(&decoder->File, &channels, frames, &link);
    if (got == OV_HOLE) continue;
    if (got < 0) return -1;
    if (got == 0) return 0;
    if (!SameFormat(decoder, link)) return 0;
    uint8_t* dest = static_cast<uint8_t*>(out);
    for (long i = 0; i < got; ++i) {
      for (int c = 0; c < decoder->Channels; ++c) {
        if (bytesPerSample == 1) {
          *dest++ = static_cast<uint8_t>(ClampRound(channels[c][i], 128.0f, -128, 127) + 128);
        } else {
          int v = ClampRound(channels[c][i], 32768.0f, -32768, 32767);
          *dest++ = static_cast<uint8_t>(v & 0xFF);
          *dest++ = static_cast<uint8_t>((v >> 8) & 0xFF);
        }
      }
    }
    return static_cast<int>(got) * frameBytes;
  }
  return -1;
}

int PcmSeek(VorbisDecoder* decoder, int64_t frame) { return ov_pcm_seek(&decoder->File, frame) == 0 ? 0 : -1; }

int Clear(VorbisDecoder* decoder) {
  if (decoder == nullptr) return -1;
  ov_clear(&decoder->File);
  UM_FREE(decoder);
  return 0;
}

}  // namespace

const VorbisFileFunctions DefaultVorbisFile = {OpenDecoder, Info, PcmTotal, ReadInteger, PcmSeek, Clear};
const VorbisFileFunctions AlternateVorbisFile = {OpenDecoder, Info, PcmTotal, ReadFloat, PcmSeek, Clear};
