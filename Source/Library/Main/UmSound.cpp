// ----------------------------------------------------------------------------
// UmSound - the sound system and sound handles: loading files into device voices, playing
// them once, in the background or looped, and the volume, pan and frequency settings.
// Depends on: UmLog, UmHandle, UmFile, UmSoundConvert, UmASyncLoad, UmWindow, PlatformAudio.
// ----------------------------------------------------------------------------
#include "UmSound.h"

#include <cmath>
#include <cstring>

#include "../Ulmox.h"
#include "PlatformAudio.h"
#include "UmASyncLoad.h"
#include "UmBaseFunc.h"
#include "UmFile.h"
#include "UmLog.h"
#include "UmMemory.h"
#include "UmWindow.h"

SoundSystemState SoundSystem;

namespace {
constexpr int SoundOutputRate = 44100;

struct SoundSettingsState {
  SoundCreateParams Params;
  int AlternateCurve;  // volume and pan curves with factor 10 instead of 50
  int Paused;          // window deactivation stopped these voices
};
SoundSettingsState SoundSettings = {{0, 0, 0, 2, 0}, 0, 0};

int RegisterSoundTypes();
void UnregisterSoundTypes();
}  // namespace

int StartSoundSystem() {
  if (SoundSystem.Running) return -1;
  WriteLogLine("サウンドデバイスの初期化を行います\n");
  int opened = PlatformAudioOpen(SoundOutputRate);
  if (opened < 0) return WriteLogLine("サウンドデバイスの初期化に失敗しました\n");
  SoundSystem.NullOutput = opened == 1;
  if (SoundSystem.NullOutput) WriteLogLine("サウンドデバイスが開けないため、音を出さない出力を使用します\n");
  SoundSystem.OutputRate = PlatformAudioOutputRate();
  RegisterSoundTypes();
  SoundSystem.Running = 1;
  WriteLogFormat("サウンドデバイスの初期化は正常に終了しました  サンプリングレート:%dHz\n", SoundSystem.OutputRate);
  return 0;
}

int StopSoundSystem() {
  if (!SoundSystem.Running) return -1;
  UnregisterSoundTypes();  // releases every sound and its voices
  PlatformAudioClose();
  SoundSystem.Running = 0;
  SoundSystem.OutputRate = 0;
  SoundSystem.NullOutput = 0;
  WriteLogLine("サウンドデバイスの終了処理は正常に終了しました\n");
  return 0;
}

// ---------------------------------------------------------------- Sound handles

namespace {

int ReleaseSoundRecord(HandleHeader* header);

int RegisterSoundTypes() {
  RegisterHandleType(HandleType::Sound, static_cast<int>(sizeof(SoundHandleData)), 32768, nullptr, ReleaseSoundRecord,
                     "サウンド");
  return 0;
}

void UnregisterSoundTypes() { UnregisterHandleType(HandleType::Sound); }

void ReleaseBuffers(SoundHandleData* s) {
  for (int i = 0; i < SoundBufferMax; ++i) {
    SoundBuffer& b = s->Buffers[i];
    if (b.Exists && b.Voice != nullptr) PlatformVoiceRelease(b.Voice);
    b = SoundBuffer{};
  }
  s->BufferCount = 0;
}

int ReleaseSoundRecord(HandleHeader* header) {
  SoundHandleData* s = reinterpret_cast<SoundHandleData*>(header);
  ReleaseBuffers(s);
  if (s->PcmRefCount != nullptr) {
    if (--*s->PcmRefCount <= 0) {
      UM_FREE(s->PcmRefCount);
      if (s->PcmData != nullptr) UM_FREE(s->PcmData);
    }
    s->PcmRefCount = nullptr;
    s->PcmData = nullptr;
  } else if (s->PcmData != nullptr) {
    UM_FREE(s->PcmData);
    s->PcmData = nullptr;
  }
  return 0;
}

// Voices for a static sound: the first holds the samples, the others duplicate it.
int CreateSoundBuffers(SoundHandleData* s, const WAVEFORMATEX& format, int bytes, int count) {
  AudioVoiceFormat f = {format.nChannels, static_cast<int>(format.nSamplesPerSec), format.wBitsPerSample};
  AudioVoice* first = PlatformVoiceCreate(&f, bytes);
  if (first == nullptr) return WriteLogLine("DirectSoundBuffer の作成に失敗しました\n");
  s->Buffers[0].Exists = 1;
  s->Buffers[0].Voice = first;
  int made = 1;
  for (; made < count; ++made) {
    AudioVoice* copy = PlatformVoiceDuplicate(first);
    if (copy == nullptr) break;  // fewer overlapping copies, not a failure
    s->Buffers[made].Exists = 1;
    s->Buffers[made].Voice = copy;
    s->BufferShared[made] = 1;
  }
  for (int i = 0; i < made; ++i) {
    SoundBuffer& b = s->Buffers[i];
    b.Format = format;
    b.Size = bytes;
    b.Frequency = -1;
  }
  s->BufferCount = made;
  s->IsStream = 0;
  return 0;
}

int LoadSoundFromImage(SoundHandleData* s, const SoundCreateParams& params, const void* image, size_t size,
                       int bufferCount) {
  if (bufferCount > SoundBufferMax) return -1;
  if (bufferCount < 1) bufferCount = 1;
  void* memory = OpenMemoryStream(image, size);
  if (memory == nullptr) return WriteLogLine("音声ファイルのＰＣＭへの変換に失敗しました");
  StreamData stream = {MemoryStreamFunctions, memory};
  SoundConverter converter;
  memset(&converter, 0, sizeof(converter));
  if (SetupConverter(&converter, &stream, params.ConvertOption, params.VorbisBytes, params.AlternateVorbis) != 0) {
    CloseMemoryStream(memory);
    return WriteLogLine("音声ファイルのＰＣＭへの変換に失敗しました");
  }
  WAVEFORMATEX format;
  void* pcm = nullptr;
  int bytes = 0;
  int converted = ConvertAllFast(&converter, &format, &pcm, &bytes);
  CloseConverter(&converter);
  CloseMemoryStream(memory);
  if (converted != 0) return WriteLogLine("音声ファイルを格納するメモリ領域の確保に失敗しました");
  if (format.nAvgBytesPerSec == 0 || bytes <= 0) {
    UM_FREE(pcm);
    return WriteLogLine("音声ファイルのＰＣＭへの変換に失敗しました");
  }
  // Long sounds play as streams; the engine has no stream sounds yet, so they are refused.
  if (static_cast<uint32_t>(bytes) / format.nAvgBytesPerSec > SoundStaticMaxSeconds ||
      CreateSoundBuffers(s, format, bytes, bufferCount) != 0) {
    UM_FREE(pcm);
    return WriteLogLine("ストリームサウンドには対応していません\n");
  }
  s->Frequency = static_cast<int>(format.nSamplesPerSec);
  s->Format = format;
  s->PcmData = static_cast<uint8_t*>(pcm);
  s->PcmSize = bytes;
  s->PcmRefCount = static_cast<int*>(UM_ALLOC(sizeof(int)));
  if (s->PcmRefCount == nullptr) return WriteLogLine("サウンドデータの参照数を保存するメモリ領域の確保に失敗しました");
  *s->PcmRefCount = 1;
  for (int i = 0; i < s->BufferCount; ++i) {
    if (s->BufferShared[i] == 1) continue;
    void *first = nullptr, *second = nullptr;
    int firstBytes = 0, secondBytes = 0;
    if (PlatformVoiceLock(s->Buffers[i].Voice, 0, 0, &first, &firstBytes, &second, &secondBytes) != 0) {
      return WriteLogLine("サウンドデータの転送に失敗しました_1");
    }
    int n = firstBytes < bytes ? firstBytes : bytes;
    memcpy(first, pcm, static_cast<size_t>(n));
    if (second != nullptr && bytes > n) {
      int m = secondBytes < bytes - n ? secondBytes : bytes - n;
      memcpy(second, static_cast<uint8_t*>(pcm) + n, static_cast<size_t>(m));
    }
    if (PlatformVoiceUnlock(s->Buffers[i].Voice, first, firstBytes, second, secondBytes) != 0) {
      return WriteLogLine("サウンドデータの転送に失敗しました_2");
    }
  }
  return 0;
}

void InitHandleDefaults(SoundHandleData* s) {
  s->Is3D = SoundSettings.Params.Create3D;
  s->Pan = 0;
  for (int& v : s->ChannelVolumes) v = 0;
  s->CurrentBuffer = 0;
}

int LoadIntoHandle(int handle, const SoundCreateParams& params, const char* path, int bufferCount) {
  SoundHandleData* s = LookupRecord<SoundHandleData>(handle, HandleType::Sound);
  if (s == nullptr) return -1;
  if (params.DataType != 0) return WriteLogLine("ストリームサウンドには対応していません\n");
  int64_t size = LoadWholeDataFile(path, nullptr, 0);
  void* image = size > 0 && size <= SoundConvertMaxBytes ? UM_ALLOC(static_cast<size_t>(size)) : nullptr;
  if (image == nullptr || LoadWholeDataFile(path, image, size) != size) {
    if (image != nullptr) UM_FREE(image);
    return WriteLogFormat("右記の音声ファイルのロードに失敗しました_1：%s", path);
  }
  int result = LoadSoundFromImage(s, params, image, static_cast<size_t>(size), bufferCount > SoundBufferMax ? SoundBufferMax : bufferCount);
  UM_FREE(image);
  if (result != 0) return WriteLogFormat("右記の音声ファイルのロードに失敗しました_2：%s", path);
  return 0;
}

void LoadWorker(LoadRequest* request) {
  SoundCreateParams params;
  params.Create3D = UnpackInt(request);
  params.DataType = UnpackInt(request);
  params.ConvertOption = UnpackInt(request);
  params.VorbisBytes = UnpackInt(request);
  params.AlternateVorbis = UnpackInt(request);
  int handle = UnpackInt(request);
  const char* path = UnpackText(request);
  int bufferCount = UnpackInt(request);
  UnpackInt(request);  // union handle: streams only
  int result = path != nullptr ? LoadIntoHandle(handle, params, path, bufferCount) : -1;
  if (SoundHandleData* s = LookupRecord<SoundHandleData>(handle, HandleType::Sound)) s->Header.AsyncResult = result;
  EndHandleLoad(handle);
  if (result != 0) ReleaseHandle(handle);
}

void PackLoad(LoadRequestWriter* w, const SoundCreateParams& p, int handle, const char* path, int bufferCount,
              int unionHandle) {
  PackInt(w, p.Create3D);
  PackInt(w, p.DataType);
  PackInt(w, p.ConvertOption);
  PackInt(w, p.VorbisBytes);
  PackInt(w, p.AlternateVorbis);
  PackInt(w, handle);
  PackText(w, path);
  PackInt(w, bufferCount);
  PackInt(w, unionHandle);
}

struct LoadContext {
  const SoundCreateParams* Params;
  int Handle;
  const char* Path;
  int BufferCount;
  int UnionHandle;
};

void PackLoadContext(LoadRequestWriter* w, const void* context) {
  const LoadContext* c = static_cast<const LoadContext*>(context);
  PackLoad(w, *c->Params, c->Handle, c->Path, c->BufferCount, c->UnionHandle);
}

void WaitIfInactive() {
  if (ShouldWaitWhileInactive()) WaitWhileInactive();
}

int ClampHundredths(int v, int low, int high) { return v < low ? low : v > high ? high : v; }

void ApplyVoiceSettings(SoundHandleData* s, SoundBuffer& b) {
  const int* volumes = s->NextVolumeSet ? s->NextChannelVolumes : s->ChannelVolumes;
  for (int c = 0; c < SoundChannelVolumes; ++c) {
    if (c < 2) PlatformVoiceSetChannelVolume(b.Voice, c, volumes[c]);
    b.ChannelVolumes[c] = volumes[c];
  }
  s->NextVolumeSet = 0;
  int pan = ClampHundredths(s->NextPanSet ? s->NextPan : s->Pan, -10000, 10000);
  s->NextPanSet = 0;
  PlatformVoiceSetPan(b.Voice, pan);
  b.Pan = pan;
  int frequency = s->NextFrequencySet ? s->NextFrequency : s->Frequency;
  s->NextFrequencySet = 0;
  PlatformVoiceSetFrequency(b.Voice, frequency > 0 ? frequency : 0);
  b.Frequency = frequency > 0 ? frequency : -1;
}

// The newest live sound; walks end at the node whose Next is null.
HandleListNode* FirstSoundNode() {
  HandleListNode* head = GetHandleListHead(HandleType::Sound);
  return head != nullptr ? head->Next : nullptr;
}

int HundredthsFromDirect(int value) { return value > 10000 ? 0 : value < 0 ? -10000 : value - 10000; }

}  // namespace

SoundHandleData* LookupSound(int handle) { return LookupReadyRecord<SoundHandleData>(handle, HandleType::Sound); }

int SoundVolumeToHundredths(int volume) {
  if (volume <= 0) return -10000;
  if (volume > 255) volume = 255;
  double k = SoundSettings.AlternateCurve ? 10.0 : 50.0;
  int v = static_cast<int>(100.0 * k * std::log10(volume / 255.0));
  return v < -10000 ? -10000 : v;
}

int SoundPanToHundredths(int pan) {
  if (pan == 0) return 0;
  if (pan > 255) return 10000;
  if (pan < -255) return -10000;
  double k = SoundSettings.AlternateCurve ? 10.0 : 50.0;
  if (pan < 0) {
    if (pan + 255 <= 0) return -10000;
    int v = static_cast<int>(100.0 * k * std::log10((pan + 255) / 255.0));
    return v < -10000 ? -10000 : v;
  }
  if (255 - pan <= 0) return 10000;
  int v = static_cast<int>(-100.0 * k * std::log10((255 - pan) / 255.0));
  return v > 10000 ? 10000 : v;
}

int LoadSoundFromFile(const char* fileName, int bufferCount, int unionHandle) {
  if (!SoundSystem.Running || fileName == nullptr) return -1;
  int handle = CreateHandle(HandleType::Sound, -1);
  if (handle < 0) return -1;
  SoundHandleData* s = LookupRecord<SoundHandleData>(handle, HandleType::Sound);
  InitHandleDefaults(s);
  char path[1024];
  if (MakeFullPath(fileName, path, sizeof(path)) != 0) {
    ReleaseHandle(handle);
    return WriteLogFormat("右記の音声ファイルのロードに失敗しました_1：%s", fileName);
  }
  if (bufferCount > SoundBufferMax) bufferCount = SoundBufferMax;
  const SoundCreateParams params = SoundSettings.Params;
  if (IsAsyncLoadOn() && IsAsyncLoadStarted()) {
    LoadContext context = {&params, handle, path, bufferCount, unionHandle};
    if (QueueHandleLoad(handle, LoadWorker, PackLoadContext, &context) == 0) return handle;
    ReleaseHandle(handle);
    return -1;
  }
  if (LoadIntoHandle(handle, params, path, bufferCount) != 0) {
    ReleaseHandle(handle);
    return -1;
  }
  return handle;
}

int LoadSoundFromMemory(const void* fileImage, size_t size, int bufferCount, int unionHandle) {
  if (!SoundSystem.Running || fileImage == nullptr || size == 0) return -1;
  const SoundCreateParams params = SoundSettings.Params;
  if (params.DataType != 0) return WriteLogLine("ストリームサウンドには対応していません\n");
  int handle = CreateHandle(HandleType::Sound, -1);
  if (handle < 0) return -1;
  SoundHandleData* s = LookupRecord<SoundHandleData>(handle, HandleType::Sound);
  InitHandleDefaults(s);
  // Loaded at once: the caller's block need not outlive the call.
  if (LoadSoundFromImage(s, params, fileImage, size, bufferCount > SoundBufferMax ? SoundBufferMax : bufferCount) != 0) {
    ReleaseHandle(handle);  // the load wrote its own line
    return -1;
  }
  return handle;
}

int IsSoundPlaying(int handle) {
  SoundHandleData* s = LookupSound(handle);
  if (s == nullptr) return -1;
  for (int i = 0; i < s->BufferCount; ++i) {
    if (s->BufferStateKnown[i]) return s->BufferPlaying[i] != 0;
    if (PlatformVoiceIsPlaying(s->Buffers[i].Voice) == 1) return 1;
  }
  return 0;
}

int StartSound(int handle, int playType, int topPositionFlag) {
  if (!SoundSystem.Running) return -1;
  WaitIfInactive();
  SoundHandleData* s = LookupSound(handle);
  if (s == nullptr || s->BufferCount == 0) return -1;
  // The buffers are used in turn; the next one starts where the last one was, or at the top.
  int playCursor = 0, writeCursor = 0;
  PlatformVoiceGetPosition(s->Buffers[s->CurrentBuffer].Voice, &playCursor, &writeCursor);
  s->CurrentBuffer = s->CurrentBuffer + 1 >= s->BufferCount ? 0 : s->CurrentBuffer + 1;
  SoundBuffer& b = s->Buffers[s->CurrentBuffer];
  if (PlatformVoiceIsPlaying(b.Voice) == 1) {
    if (!topPositionFlag) return 0;
    PlatformVoiceStop(b.Voice);
  }
  PlatformVoiceSetPosition(b.Voice, topPositionFlag ? 0 : playCursor);
  ApplyVoiceSettings(s, b);
  s->BufferStateKnown[s->CurrentBuffer] = 0;
  if (PlatformVoicePlay(b.Voice, playType == PlayType_Loop) != 0) return -1;
  b.Loop = playType == PlayType_Loop;
  if (playType != PlayType_Normal) return 0;
  // Normal: wait for the end while the window goes on working.
  for (;;) {
    if (PumpWindowMessages() != 0) break;
    if (IsSoundPlaying(handle) != 1) break;
    SleepMs(1);
  }
  return 0;
}

int HaltSound(int handle) {
  SoundHandleData* s = LookupSound(handle);
  if (s == nullptr) return -1;
  for (int i = 0; i < s->BufferCount; ++i) {
    s->BufferStateKnown[i] = 0;
    s->BufferPlaying[i] = 0;
    int playing = PlatformVoiceIsPlaying(s->Buffers[i].Voice);
    if (playing < 0) return -1;
    if (playing == 1) PlatformVoiceStop(s->Buffers[i].Voice);
  }
  return 0;
}

int DeleteAllSounds() {
  if (!SoundSystem.Running) return -1;
  ReleaseHandlesOfType(HandleType::Sound, nullptr);
  return 0;
}

int DeleteSound(int handle) {
  if (LookupRecord<SoundHandleData>(handle, HandleType::Sound) == nullptr) return -1;
  return ReleaseHandle(handle);
}

// Volume, pan and frequency: for every buffer at once, or for the next StartSound only.
namespace {

// Every channel of the sound and of each of its buffers, in hundredths of a decibel.
int SetAllVolumes(int handle, int hundredths) {
  SoundHandleData* s = LookupSound(handle);
  if (s == nullptr) return -1;
  for (int& c : s->ChannelVolumes) c = hundredths;
  for (int i = 0; i < s->BufferCount; ++i) {
    PlatformVoiceSetVolume(s->Buffers[i].Voice, hundredths);
    for (int& c : s->Buffers[i].ChannelVolumes) c = hundredths;
  }
  return 0;
}

int SetAllPans(int handle, int hundredths) {
  SoundHandleData* s = LookupSound(handle);
  if (s == nullptr) return -1;
  s->Pan = hundredths;
  for (int i = 0; i < s->BufferCount; ++i) {
    PlatformVoiceSetPan(s->Buffers[i].Voice, hundredths);
    s->Buffers[i].Pan = hundredths;
  }
  return 0;
}

}  // namespace

int SetSoundVolumeHundredths(int value, int handle) { return SetAllVolumes(handle, HundredthsFromDirect(value)); }

int SetSoundVolume(int volume, int handle) { return SetAllVolumes(handle, SoundVolumeToHundredths(volume)); }

int SetSoundChannelVolume(int channel, int volume, int handle) {
  SoundHandleData* s = LookupSound(handle);
  if (s == nullptr || channel < 0 || channel >= SoundChannelVolumes) return -1;
  int v = SoundVolumeToHundredths(volume);
  s->ChannelVolumes[channel] = v;
  for (int i = 0; i < s->BufferCount; ++i) {
    PlatformVoiceSetChannelVolume(s->Buffers[i].Voice, channel, v);
    s->Buffers[i].ChannelVolumes[channel] = v;
  }
  return 0;
}

int SetSoundPan(int pan, int handle) { return SetAllPans(handle, SoundPanToHundredths(pan)); }

int SetSoundPanHundredths(int pan, int handle) { return SetAllPans(handle, ClampHundredths(pan, -10000, 10000)); }

int SetSoundFrequency(int hertz, int handle) {
  SoundHandleData* s = LookupSound(handle);
  if (s == nullptr) return -1;
  if (hertz > 0 && (hertz < AudioVoiceMinFrequency || hertz > AudioVoiceMaxFrequency)) return -1;
  s->Frequency = hertz > 0 ? hertz : static_cast<int>(s->Format.nSamplesPerSec);
  for (int i = 0; i < s->BufferCount; ++i) {
    PlatformVoiceSetFrequency(s->Buffers[i].Voice, hertz > 0 ? hertz : 0);
    s->Buffers[i].Frequency = hertz > 0 ? hertz : -1;
  }
  return 0;
}

int SetNextSoundVolume(int volume, int handle) {
  SoundHandleData* s = LookupSound(handle);
  if (s == nullptr) return -1;
  int v = SoundVolumeToHundredths(volume);
  for (int& c : s->NextChannelVolumes) c = v;
  s->NextVolumeSet = 1;
  return 0;
}

int SetNextSoundPan(int pan, int handle) {
  SoundHandleData* s = LookupSound(handle);
  if (s == nullptr) return -1;
  s->NextPan = SoundPanToHundredths(pan);
  s->NextPanSet = 1;
  return 0;
}

int SetNextSoundFrequency(int hertz, int handle) {
  SoundHandleData* s = LookupSound(handle);
  if (s == nullptr) return -1;
  if (hertz > 0 && (hertz < AudioVoiceMinFrequency || hertz > AudioVoiceMaxFrequency)) return -1;
  s->NextFrequency = hertz > 0 ? hertz : 0;
  s->NextFrequencySet = 1;
  return 0;
}

int SetSoundDataType(int type) {
  if (type < 0 || type > 3) return -1;
  SoundSettings.Params.DataType = type == 1 ? 0 : type;
  return 0;
}

int SetSoundVolumeCurve(int alternate) {
  SoundSettings.AlternateCurve = alternate != 0;
  return 0;
}

// Window deactivation: playing voices stop where they are and start again on activation.
int PauseAllSounds(int pause) {
  if (!SoundSystem.Running) return -1;
  if (pause) {
    if (SoundSettings.Paused) return 0;
    SoundSettings.Paused = 1;
    for (HandleListNode* n = FirstSoundNode(); n != nullptr && n->Next != nullptr; n = n->Next) {
      SoundHandleData* s = static_cast<SoundHandleData*>(n->Record);
      if (s == nullptr) continue;
      for (int i = 0; i < s->BufferCount; ++i) {
        if (PlatformVoiceIsPlaying(s->Buffers[i].Voice) == 1) {
          PlatformVoiceStop(s->Buffers[i].Voice);
          s->Buffers[i].Playing = 1;  // to resume
        }
      }
    }
    return 0;
  }
  if (!SoundSettings.Paused) return 0;
  SoundSettings.Paused = 0;
  for (HandleListNode* n = FirstSoundNode(); n != nullptr && n->Next != nullptr; n = n->Next) {
    SoundHandleData* s = static_cast<SoundHandleData*>(n->Record);
    if (s == nullptr) continue;
    for (int i = 0; i < s->BufferCount; ++i) {
      if (s->Buffers[i].Playing) {
        PlatformVoicePlay(s->Buffers[i].Voice, s->Buffers[i].Loop);
        s->Buffers[i].Playing = 0;
      }
    }
  }
  return 0;
}
