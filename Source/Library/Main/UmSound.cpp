// ----------------------------------------------------------------------------
// UmSound - the sound system and sound handles: the output, the sound worker, loading files
// into device voices, playing them once, in the background or looped, the volume, pan and
// frequency settings, and the dispatch of the sound calls to stream sounds.
// Depends on: UmLog, UmMemory, UmBaseFunc, UmHandle, UmFile, UmSoundConvert, UmSoundDevice,
// UmRingBuffer, UmASyncLoad, UmWindow, UmSystem, PlatformEvent.
// ----------------------------------------------------------------------------
#include "UmSound.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "../Ulmox.h"
#include "PlatformEvent.h"
#include "UmASyncLoad.h"
#include "UmFile.h"
#include "UmLog.h"
#include "UmMemory.h"
#include "UmSystem.h"
#include "UmWindow.h"

SoundSystemState SoundSystem;
TracedLock SoundLock;
TracedLock SoftSoundLock;

namespace {

constexpr int SoundOutputRate = 44100;
// Handles released by one worker pass at most; the rest wait for the next pass.
constexpr int ReleasesPerPass = 64;

struct SoundSettingsState {
  SoundCreateParams Params;
  int AlternateCurve;  // volume and pan curves with factor 10 instead of 50
  int Paused;          // window deactivation stopped the sounds
  int SilentOutput;    // use the silent output even when a device is there
  int NoWorkerThread;  // the pump runs the worker's pass
};
SoundSettingsState SoundSettings = {{0, 0, 0, 2, 0}, 0, 0, 0, 0};

// The sound worker: a thread that runs a pass every 10 ms while there is work, and sleeps
// until it is woken when there is none.
struct SoundWorkerState {
  EngineThread Thread;
  int Started;
  std::atomic<int> StopRequested;
  std::atomic<int> Finished;
  PlatformEvent* Wake;
};
SoundWorkerState Worker;

// Sounds to release once they have stopped (under the sound lock).
struct ReleaseListState {
  int* Handles;
  int Count;
  int Capacity;
};
ReleaseListState ReleaseList;

int RegisterSoundTypes();
void UnregisterSoundTypes();

// No companion: nothing to register, no Sound record owned by another type.
int NoCompanionRegister() { return 0; }
void NoCompanionUnregister() {}
int NoCompanionOwnsSoundRecord(HandleHeader*) { return 0; }
void NoCompanionAllSoundsDeleted() {}
void NoCompanionWorkerPass() {}
const SoundCompanionType NoCompanion = {NoCompanionRegister, NoCompanionUnregister, NoCompanionOwnsSoundRecord,
                                        NoCompanionAllSoundsDeleted, NoCompanionWorkerPass};
const SoundCompanionType* Companion = &NoCompanion;
void StartSoundWorker();
void StopSoundWorker();

}  // namespace

// ---------------------------------------------------------------- The sound system

int StartSoundSystem() {
  if (SoundSystem.Running) return -1;
  WriteLogLine("サウンドデバイスの初期化を行います\n");
  int opened = AudioOutputOpen(SoundOutputRate, SoundSettings.SilentOutput);
  if (opened < 0) return WriteLogLine("サウンドデバイスの初期化に失敗しました\n");
  SoundSystem.NullOutput = opened == 1;
  if (SoundSystem.NullOutput && !SoundSettings.SilentOutput)
    WriteLogLine("サウンドデバイスが開けないため、音を出さない出力を使用します\n");
  if (SoundSystem.NullOutput && SoundSettings.SilentOutput) WriteLogLine("音を出さない出力を使用します\n");
  SoundSystem.OutputRate = AudioOutputRate();
  ResetStreamList();
  RegisterSoundTypes();
  SoundSettings.Paused = 0;
  SoundSystem.Running = 1;
  StartSoundWorker();
  WriteLogFormatRaw("サウンドデバイスの初期化は正常に終了しました  サンプリングレート:%dHz\n", SoundSystem.OutputRate);
  return 0;
}

int StopSoundSystem() {
  if (!SoundSystem.Running) return -1;
  StopSoundWorker();
  UnregisterSoundTypes();  // releases every software sound, player and sound with its voices
  UM_LOCK(&SoundLock);
  if (ReleaseList.Handles != nullptr) UM_FREE(ReleaseList.Handles);
  ReleaseList = ReleaseListState{};
  ResetStreamList();
  UM_UNLOCK(&SoundLock);
  AudioOutputClose();
  SoundSystem.Running = 0;
  SoundSystem.OutputRate = 0;
  SoundSystem.NullOutput = 0;
  SoundSettings.Paused = 0;  // a pause of the old system says nothing about the next one
  WriteLogLine("サウンドデバイスの終了処理は正常に終了しました\n");
  return 0;
}

void SetSoundCompanionType(const SoundCompanionType* type) {
  if (SoundSystem.Running) return;
  Companion = type != nullptr ? type : &NoCompanion;
}

int SetUseSilentSoundOutput(int flag) {
  if (SoundSystem.Running) return -1;
  SoundSettings.SilentOutput = flag != 0;
  return 0;
}

int SetSoundWorkerThread(int flag) {
  if (SoundSystem.Running) return -1;
  SoundSettings.NoWorkerThread = flag == 0;
  return 0;
}

int IsSoundWorkerThreadRunning() { return Worker.Started; }

// ---------------------------------------------------------------- The sound worker

namespace {

// A static sound plays while a buffer plays, or while the engine holds a buffer as playing
// (stopped by a window deactivation, to go on at the activation).
int StaticSoundPlaying(SoundHandleData* s) {
  UM_LOCK(&SoundLock);
  int playing = 0;
  for (int i = 0; i < s->BufferCount; ++i) {
    if (s->BufferStateKnown[i]) {
      playing = s->BufferPlaying[i] != 0;
      break;
    }
    if (AudioVoiceIsPlaying(s->Buffers[i].Voice) == 1) {
      playing = 1;
      break;
    }
  }
  UM_UNLOCK(&SoundLock);
  return playing;
}

int IsRecordPlaying(SoundHandleData* s) { return s->IsStream ? IsStreamPlaying(s) : StaticSoundPlaying(s); }

// Under the sound lock: drops the handle from the release-when-finished list.
void RemoveFromReleaseList(int handle) {
  for (int i = 0; i < ReleaseList.Count; ++i) {
    if (ReleaseList.Handles[i] == handle) {
      ReleaseList.Handles[i] = ReleaseList.Handles[--ReleaseList.Count];
      return;
    }
  }
}

// Whether the worker has anything to do now (else it sleeps until woken).
int SoundWorkerHasWork() {
  UM_LOCK(&SoundLock);
  int work = ReleaseList.Count > 0 || AnyStreamPlaying();
  UM_UNLOCK(&SoundLock);
  return work || AnySoftSoundPlayerPlaying();
}

void SoundWorkerMain(EngineThread*, void*) {
  while (!Worker.StopRequested.load()) {
    PlatformEventReset(Worker.Wake);
    RunSoundWorkerPass();
    if (Worker.StopRequested.load()) break;
    // A playing stream or player needs the next pass in 10 ms; with neither, sleep until a
    // start (or the stop) wakes the worker.
    PlatformEventWait(Worker.Wake, SoundWorkerHasWork() ? SoundWorkerPeriodMs : -1);
  }
  Worker.Finished.store(1);
}

void StartSoundWorker() {
  Worker.StopRequested.store(0);
  Worker.Finished.store(0);
  Worker.Started = 0;
  if (SoundSettings.NoWorkerThread || GetProcessorFacts()->LogicalProcessors <= 1) return;
  Worker.Wake = PlatformEventCreate(0);
  if (Worker.Wake == nullptr) return;
  if (CreateEngineThread(&Worker.Thread, SoundWorkerMain, nullptr) != 0) {
    PlatformEventDestroy(Worker.Wake);
    Worker.Wake = nullptr;
    return;
  }
  SetEngineThreadPriority(&Worker.Thread, EngineThreadPriority_Highest);
  ResumeEngineThread(&Worker.Thread);
  Worker.Started = 1;
}

void StopSoundWorker() {
  if (!Worker.Started) return;
  Worker.StopRequested.store(1);
  PlatformEventSet(Worker.Wake);
  CloseEngineThread(&Worker.Thread);
  PlatformEventDestroy(Worker.Wake);
  Worker.Wake = nullptr;
  Worker.Started = 0;
}

}  // namespace

int RunSoundWorkerPass() {
  if (!SoundSystem.Running) return -1;
  int finished[ReleasesPerPass];
  int count = 0;
  AudioOutputCatchUp();  // the silent output moves on with the worker too
  Companion->WorkerPass();
  UM_LOCK(&SoundLock);
  RefillPlayingStreams();
  for (int i = 0; i < ReleaseList.Count && count < ReleasesPerPass;) {
    int handle = ReleaseList.Handles[i];
    // Records on the list are alive: their delete callback takes them off under this lock.
    SoundHandleData* s = LookupRecord<SoundHandleData>(handle, HandleType::Sound);
    if (s != nullptr && IsRecordPlaying(s)) {
      ++i;
      continue;
    }
    if (s != nullptr) s->ReleaseWhenFinished = 0;
    ReleaseList.Handles[i] = ReleaseList.Handles[--ReleaseList.Count];
    if (s != nullptr) finished[count++] = handle;
  }
  UM_UNLOCK(&SoundLock);
  // Released outside the sound lock: the handle type's lock comes first.
  for (int i = 0; i < count; ++i) ReleaseHandle(finished[i]);
  UM_LOCK(&SoftSoundLock);
  ProcessSoftSoundPlayers();
  UM_UNLOCK(&SoftSoundLock);
  return 0;
}

void WakeSoundWorker() {
  if (Worker.Started && Worker.Wake != nullptr) PlatformEventSet(Worker.Wake);
}

int SoundPeriodicWork() {
  if (!SoundSystem.Running || Worker.Started) return 0;
  return RunSoundWorkerPass();
}

int DeleteSoundWhenFinished(int handle) {
  SoundHandleData* s = LookupSound(handle);
  if (s == nullptr) return -1;
  UM_LOCK(&SoundLock);
  if (!s->ReleaseWhenFinished) {
    if (ReleaseList.Count == ReleaseList.Capacity) {
      int capacity = ReleaseList.Capacity > 0 ? ReleaseList.Capacity * 2 : 32;
      void* grown = UM_REALLOC(ReleaseList.Handles, sizeof(int) * static_cast<size_t>(capacity));
      if (grown == nullptr) {
        UM_UNLOCK(&SoundLock);
        return -1;
      }
      ReleaseList.Handles = static_cast<int*>(grown);
      ReleaseList.Capacity = capacity;
    }
    ReleaseList.Handles[ReleaseList.Count++] = handle;
    s->ReleaseWhenFinished = 1;
  }
  UM_UNLOCK(&SoundLock);
  WakeSoundWorker();
  return 0;
}

// ---------------------------------------------------------------- Sound handles

namespace {

int InitSoundRecord(HandleHeader* header) {
  SoundHandleData* s = reinterpret_cast<SoundHandleData*>(header);
  s->Is3D = SoundSettings.Params.Create3D;
  s->UnionHandle = -1;
  s->UnionPlaying = -1;
  s->WritePosition = StreamNotPrimed;
  s->RefillBoundary = -1;
  for (StreamEntry& e : s->Entries) e.PlayEnd = -1;
  return 0;
}

void ReleaseBuffers(SoundHandleData* s) {
  for (int i = 0; i < SoundBufferMax; ++i) {
    SoundBuffer& b = s->Buffers[i];
    if (b.Exists && b.Voice != nullptr) AudioVoiceRelease(b.Voice);
    b = SoundBuffer{};
  }
  s->BufferCount = 0;
}

int ReleaseSoundRecord(HandleHeader* header) {
  SoundHandleData* s = reinterpret_cast<SoundHandleData*>(header);
  // The mark is the worker's too (it clears it under the sound lock as it retires the sound).
  UM_LOCK(&SoundLock);
  if (s->ReleaseWhenFinished) {
    RemoveFromReleaseList(s->Header.Handle);
    s->ReleaseWhenFinished = 0;
  }
  UM_UNLOCK(&SoundLock);
  if (s->IsStream) return ReleaseStreamRecord(s);
  // The voices read the PCM: they go first.
  ReleaseBuffers(s);
  if (s->PcmRefCount != nullptr) {
    if (--*s->PcmRefCount <= 0) {
      UM_FREE(s->PcmRefCount);
      if (s->PcmData != nullptr) UM_FREE(s->PcmData);
    }
  } else if (s->PcmData != nullptr) {
    UM_FREE(s->PcmData);
  }
  s->PcmRefCount = nullptr;
  s->PcmData = nullptr;
  return 0;
}

int RegisterSoundTypes() {
  RegisterHandleType(HandleType::Sound, static_cast<int>(sizeof(SoundHandleData)), 32768, InitSoundRecord,
                     ReleaseSoundRecord, "サウンド");
  RegisterSoftSoundType();
  Companion->Register();
  return 0;
}

int IsSoftSoundRecord(HandleHeader* header) { return !reinterpret_cast<SoftSoundHandleData*>(header)->IsPlayer; }

void UnregisterSoundTypes() {
  Companion->Unregister();  // it plays through sounds: it goes first
  // Software sounds first, then the players, then the sounds.
  ReleaseHandlesOfType(HandleType::SoftwareSound, IsSoftSoundRecord);
  UnregisterHandleType(HandleType::SoftwareSound);
  UnregisterHandleType(HandleType::Sound);
}

// Voices for a static sound over the handle's PCM: the first plays it in place, the others
// duplicate the first, so the samples exist once.
int CreateSoundBuffers(SoundHandleData* s, const WAVEFORMATEX& format, uint8_t* pcm, int bytes, int count) {
  AudioVoiceFormat f = {format.nChannels, static_cast<int>(format.nSamplesPerSec), format.wBitsPerSample};
  AudioVoice* first = AudioVoiceCreateOver(&f, pcm, bytes);
  if (first == nullptr) return WriteLogLine("DirectSoundBuffer の作成に失敗しました\n");
  s->Buffers[0].Exists = 1;
  s->Buffers[0].Voice = first;
  s->BufferShared[0] = 1;
  int made = 1;
  for (; made < count; ++made) {
    AudioVoice* copy = AudioVoiceDuplicate(first);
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

int LoadIntoHandle(int handle, const SoundCreateParams& params, const char* path, int bufferCount, int unionHandle) {
  SoundHandleData* s = LookupRecord<SoundHandleData>(handle, HandleType::Sound);
  if (s == nullptr) return -1;
  if (params.DataType == 2 || params.DataType == 3) {
    if (AddStreamFileWithParams(params, path, 0, handle, params.DataType, unionHandle) != 0) return -1;
    return SetupStreamSound(handle);
  }
  int64_t size = LoadWholeDataFile(path, nullptr, 0);
  void* image = size > 0 && size <= SoundConvertMaxBytes ? UM_ALLOC(static_cast<size_t>(size)) : nullptr;
  if (image == nullptr || LoadWholeDataFile(path, image, size) != size) {
    if (image != nullptr) UM_FREE(image);
    return WriteLogFormat("右記の音声ファイルのロードに失敗しました_1：%s", path);
  }
  int result = LoadSoundFromImage(s, params, image, static_cast<size_t>(size),
                                  bufferCount > SoundBufferMax ? SoundBufferMax : bufferCount);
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
  int unionHandle = UnpackInt(request);
  int result = path != nullptr ? LoadIntoHandle(handle, params, path, bufferCount, unionHandle) : -1;
  FinishHandleLoad(handle, result, result != 0);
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

int HundredthsFromDirect(int value) { return value > 10000 ? 0 : value < 0 ? -10000 : value - 10000; }

}  // namespace

SoundHandleData* LookupSound(int handle) {
  SoundHandleData* s = LookupReadyRecord<SoundHandleData>(handle, HandleType::Sound);
  // A record kept only because others still play through its ring is gone for the program.
  return s != nullptr && !s->ReleasePending ? s : nullptr;
}

const SoundCreateParams& CurrentSoundParams() { return SoundSettings.Params; }

int CreateSoundHandle() { return CreateHandle(HandleType::Sound, -1); }

int LoadSoundFromImage(SoundHandleData* s, const SoundCreateParams& params, const void* image, size_t size,
                       int bufferCount) {
  if (bufferCount > SoundBufferMax) return -1;
  if (bufferCount < 1) bufferCount = 1;
  void* memory = OpenMemoryStream(image, size);
  if (memory == nullptr) return WriteLogLine("音声ファイルのＰＣＭへの変換に失敗しました\n");
  StreamData stream = {MemoryStreamFunctions, memory};
  SoundConverter converter;
  memset(&converter, 0, sizeof(converter));
  if (SetupConverter(&converter, &stream, params.ConvertOption, params.VorbisBytes, params.AlternateVorbis) != 0) {
    CloseMemoryStream(memory);
    return WriteLogLine("音声ファイルのＰＣＭへの変換に失敗しました\n");
  }
  WAVEFORMATEX format = converter.Format;
  // A sound that says it is long becomes a stream without being decoded whole first.
  int total = ConvertTotalBytes(&converter);
  int isLong = format.nAvgBytesPerSec > 0 && total > 0 &&
               static_cast<uint32_t>(total) / format.nAvgBytesPerSec > SoundStaticMaxSeconds;
  void* pcm = nullptr;
  int bytes = 0;
  int converted = isLong ? 0 : ConvertAllFast(&converter, &format, &pcm, &bytes);
  CloseConverter(&converter);
  CloseMemoryStream(memory);
  if (converted != 0) return WriteLogLine("音声ファイルを格納するメモリ領域の確保に失敗しました\n");
  if (!isLong && (format.nAvgBytesPerSec == 0 || bytes <= 0)) {
    UM_FREE(pcm);
    return WriteLogLine("音声ファイルのＰＣＭへの変換に失敗しました\n");
  }
  if (isLong || static_cast<uint32_t>(bytes) / format.nAvgBytesPerSec > SoundStaticMaxSeconds ||
      CreateSoundBuffers(s, format, static_cast<uint8_t*>(pcm), bytes, bufferCount) != 0) {
    // Long sounds, and sounds whose voices cannot be made, play as streams over the file image.
    if (pcm != nullptr) UM_FREE(pcm);
    ReleaseBuffers(s);
    SoundCreateParams streamParams = params;
    streamParams.DataType = 2;
    int handle = s->Header.Handle;
    if (AddStreamMemoryWithParams(streamParams, image, static_cast<int>(size), 0, handle, StreamStorage_FileImage,
                                  -1) != 0)
      return -1;
    return SetupStreamSound(handle);
  }
  s->Frequency = static_cast<int>(format.nSamplesPerSec);
  s->Format = format;
  s->PcmData = static_cast<uint8_t*>(pcm);
  s->PcmSize = bytes;
  s->PcmRefCount = static_cast<int*>(UM_ALLOC(sizeof(int)));
  if (s->PcmRefCount == nullptr) {
    // The voices play the PCM in place; without its count the record frees it alone.
    ReleaseBuffers(s);
    return WriteLogLine("サウンドデータの参照数を保存するメモリ領域の確保に失敗しました\n");
  }
  *s->PcmRefCount = 1;
  return 0;
}

void ApplyVoiceSettings(SoundHandleData* s, SoundBuffer& b) {
  const int* volumes = s->NextVolumeSet ? s->NextChannelVolumes : s->ChannelVolumes;
  for (int c = 0; c < SoundChannelVolumes; ++c) {
    if (c < 2) AudioVoiceSetChannelVolume(b.Voice, c, volumes[c]);
    b.ChannelVolumes[c] = volumes[c];
  }
  s->NextVolumeSet = 0;
  int pan = ClampHundredths(s->NextPanSet ? s->NextPan : s->Pan, -10000, 10000);
  s->NextPanSet = 0;
  AudioVoiceSetPan(b.Voice, pan);
  b.Pan = pan;
  int frequency = s->NextFrequencySet ? s->NextFrequency : s->Frequency;
  s->NextFrequencySet = 0;
  AudioVoiceSetFrequency(b.Voice, frequency > 0 ? frequency : 0);
  b.Frequency = frequency > 0 ? frequency : -1;
}

void ForgetHeldPlayState(SoundHandleData* s, int buffer) {
  UM_LOCK(&SoundLock);
  s->Buffers[buffer].ResumeOnActivation = 0;
  s->BufferStateKnown[buffer] = 0;
  s->BufferPlaying[buffer] = 0;
  UM_UNLOCK(&SoundLock);
}

void WaitForSoundEnd(int handle) {
  for (;;) {
    if (PumpWindowMessages() != 0) break;
    if (IsSoundPlaying(handle) != 1) break;
    SleepMs(1);
  }
}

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
  int handle = CreateSoundHandle();
  if (handle < 0) return -1;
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
  if (LoadIntoHandle(handle, params, path, bufferCount, unionHandle) != 0) {
    ReleaseHandle(handle);
    return -1;
  }
  return handle;
}

int LoadSoundFromMemory(const void* fileImage, size_t size, int bufferCount, int unionHandle) {
  if (!SoundSystem.Running || fileImage == nullptr || size == 0 || size > SoundConvertMaxBytes) return -1;
  const SoundCreateParams params = SoundSettings.Params;
  int handle = CreateSoundHandle();
  if (handle < 0) return -1;
  SoundHandleData* s = LookupRecord<SoundHandleData>(handle, HandleType::Sound);
  if (bufferCount > SoundBufferMax) bufferCount = SoundBufferMax;
  // Loaded at once, and streams keep a copy of the image: the caller's block need not outlive
  // the call.
  int result;
  if (params.DataType == 2 || params.DataType == 3) {
    result = AddStreamMemoryWithParams(params, fileImage, static_cast<int>(size), 0, handle, params.DataType,
                                       unionHandle);
    if (result == 0) result = SetupStreamSound(handle);
  } else {
    result = LoadSoundFromImage(s, params, fileImage, size, bufferCount);
  }
  if (result != 0) {
    ReleaseHandle(handle);  // the load wrote its own line
    return -1;
  }
  return handle;
}

int IsSoundPlaying(int handle) {
  SoundHandleData* s = LookupSound(handle);
  if (s == nullptr) return -1;
  return IsRecordPlaying(s);
}

int StartSound(int handle, int playType, int topPositionFlag) {
  if (!SoundSystem.Running) return -1;
  WaitIfInactive();
  SoundHandleData* s = LookupSound(handle);
  if (s == nullptr) return -1;
  if (s->IsStream) return StartStream(handle, playType, topPositionFlag);
  if (s->BufferCount == 0) return -1;
  // The buffers are used in turn; the next one starts where the last one was, or at the top.
  int playCursor = 0, writeCursor = 0;
  AudioVoiceGetPosition(s->Buffers[s->CurrentBuffer].Voice, &playCursor, &writeCursor);
  s->CurrentBuffer = s->CurrentBuffer + 1 >= s->BufferCount ? 0 : s->CurrentBuffer + 1;
  SoundBuffer& b = s->Buffers[s->CurrentBuffer];
  if (AudioVoiceIsPlaying(b.Voice) == 1 || b.ResumeOnActivation) {
    if (!topPositionFlag) return 0;
    AudioVoiceStop(b.Voice);
  }
  AudioVoiceSetPosition(b.Voice, topPositionFlag ? 0 : playCursor);
  ApplyVoiceSettings(s, b);
  ForgetHeldPlayState(s, s->CurrentBuffer);
  if (AudioVoicePlay(b.Voice, playType == PlayType_Loop) != 0) return -1;
  b.Loop = playType == PlayType_Loop;
  if (playType != PlayType_Normal) return 0;
  // Normal: wait for the end while the window goes on working.
  WaitForSoundEnd(handle);
  return 0;
}

int HaltSound(int handle) {
  SoundHandleData* s = LookupSound(handle);
  if (s == nullptr) return -1;
  if (s->IsStream) return HaltStream(s);
  for (int i = 0; i < s->BufferCount; ++i) {
    // Halted while the window is inactive: activation must not start it again.
    ForgetHeldPlayState(s, i);
    int playing = AudioVoiceIsPlaying(s->Buffers[i].Voice);
    if (playing < 0) return -1;
    if (playing == 1) AudioVoiceStop(s->Buffers[i].Voice);
  }
  return 0;
}

int DeleteAllSounds() {
  if (!SoundSystem.Running) return -1;
  // The voice the music plays through is the music's, not the program's.
  ReleaseHandlesOfType(HandleType::Sound, Companion->OwnsSoundRecord);
  Companion->AllSoundsDeleted();
  return 0;
}

int DeleteSound(int handle) {
  // Loading first: a load only ever ends, so a handle seen not loading is ready or gone.
  if (LookupLoadingHandle(handle, HandleType::Sound) == nullptr && LookupSound(handle) == nullptr) return -1;
  return ReleaseHandle(handle);
}

// Volume, pan and frequency: for every buffer at once, or for the next StartSound only.
namespace {

// Runs fn on each buffer that plays the handle's sound now: a static sound's buffers, or
// the ring of a stream while its data is in it (a shared ring may hold another handle's).
template <typename Fn>
void ForEachLiveBuffer(SoundHandleData* s, Fn fn) {
  if (!s->IsStream) {
    for (int i = 0; i < s->BufferCount; ++i) fn(s->Buffers[i]);
    return;
  }
  UM_LOCK(&SoundLock);
  if (AudioVoice* ring = StreamVoiceFor(s)) {
    SoundHandleData* owner = s->UnionHandle == -1 ? s : LookupRecord<SoundHandleData>(s->UnionHandle, HandleType::Sound);
    if (owner != nullptr && owner->Buffers[0].Voice == ring) fn(owner->Buffers[0]);
  }
  UM_UNLOCK(&SoundLock);
}

// Every channel of the sound and of each of its buffers, in hundredths of a decibel.
int SetAllVolumes(int handle, int hundredths) {
  SoundHandleData* s = LookupSound(handle);
  if (s == nullptr) return -1;
  for (int& c : s->ChannelVolumes) c = hundredths;
  ForEachLiveBuffer(s, [&](SoundBuffer& b) {
    AudioVoiceSetVolume(b.Voice, hundredths);
    for (int& c : b.ChannelVolumes) c = hundredths;
  });
  return 0;
}

int SetAllPans(int handle, int hundredths) {
  SoundHandleData* s = LookupSound(handle);
  if (s == nullptr) return -1;
  s->Pan = hundredths;
  ForEachLiveBuffer(s, [&](SoundBuffer& b) {
    AudioVoiceSetPan(b.Voice, hundredths);
    b.Pan = hundredths;
  });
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
  ForEachLiveBuffer(s, [&](SoundBuffer& b) {
    AudioVoiceSetChannelVolume(b.Voice, channel, v);
    b.ChannelVolumes[channel] = v;
  });
  return 0;
}

int SetSoundPan(int pan, int handle) { return SetAllPans(handle, SoundPanToHundredths(pan)); }

int SetSoundPanHundredths(int pan, int handle) { return SetAllPans(handle, ClampHundredths(pan, -10000, 10000)); }

int SetSoundFrequency(int hertz, int handle) {
  SoundHandleData* s = LookupSound(handle);
  if (s == nullptr) return -1;
  if (hertz > 0 && (hertz < AudioVoiceMinFrequency || hertz > AudioVoiceMaxFrequency)) return -1;
  s->Frequency = hertz > 0 ? hertz : static_cast<int>(s->Format.nSamplesPerSec);
  ForEachLiveBuffer(s, [&](SoundBuffer& b) {
    AudioVoiceSetFrequency(b.Voice, hertz > 0 ? hertz : 0);
    b.Frequency = hertz > 0 ? hertz : -1;
  });
  return 0;
}

namespace {

int SetNextAllVolumes(int handle, int hundredths) {
  SoundHandleData* s = LookupSound(handle);
  if (s == nullptr) return -1;
  for (int& c : s->NextChannelVolumes) c = hundredths;
  s->NextVolumeSet = 1;
  return 0;
}

int SetNextPanHundredths(int handle, int hundredths) {
  SoundHandleData* s = LookupSound(handle);
  if (s == nullptr) return -1;
  s->NextPan = hundredths;
  s->NextPanSet = 1;
  return 0;
}

}  // namespace

int SetNextSoundVolume(int volume, int handle) { return SetNextAllVolumes(handle, SoundVolumeToHundredths(volume)); }

int SetNextSoundVolumeHundredths(int value, int handle) { return SetNextAllVolumes(handle, HundredthsFromDirect(value)); }

int SetNextSoundChannelVolume(int channel, int volume, int handle) {
  SoundHandleData* s = LookupSound(handle);
  if (s == nullptr || channel < 0 || channel >= SoundChannelVolumes) return -1;
  // The other channels play at the sound's own volumes, as without a next-play value.
  if (!s->NextVolumeSet) memcpy(s->NextChannelVolumes, s->ChannelVolumes, sizeof(s->NextChannelVolumes));
  s->NextChannelVolumes[channel] = SoundVolumeToHundredths(volume);
  s->NextVolumeSet = 1;
  return 0;
}

int SetNextSoundPan(int pan, int handle) { return SetNextPanHundredths(handle, SoundPanToHundredths(pan)); }

int SetNextSoundPanHundredths(int pan, int handle) {
  return SetNextPanHundredths(handle, ClampHundredths(pan, -10000, 10000));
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

int SoundsPausedByWindow() {
  UM_LOCK(&SoundLock);
  int paused = SoundSettings.Paused;
  UM_UNLOCK(&SoundLock);
  return paused;
}

// Window deactivation: playing voices stop where they are and start again on activation.
// The walk holds the Sound type's lock, so a background load that fails cannot free a record
// under it; records still loading are skipped (they play nothing yet).
int PauseAllSounds(int pause) {
  if (!SoundSystem.Running) return -1;
  if ((pause != 0) == (SoundSettings.Paused != 0)) return 0;
  UM_LOCK(&SoundLock);
  SoundSettings.Paused = pause != 0;  // the worker reads it: streams waiting to start stay waiting
  UM_UNLOCK(&SoundLock);
  if (LockHandleType(HandleType::Sound) == 0) {
    UM_LOCK(&SoundLock);  // the held play states, which the worker reads
    HandleListNode* head = GetHandleListHead(HandleType::Sound);
    for (HandleListNode* n = head != nullptr ? head->Next : nullptr; n != nullptr && n->Next != nullptr; n = n->Next) {
      SoundHandleData* s = static_cast<SoundHandleData*>(n->Record);
      if (s == nullptr || __atomic_load_n(&s->Header.PendingLoads, __ATOMIC_ACQUIRE) != 0) continue;
      // The engine holds the play state of what it stopped: the sound still counts as
      // playing (a Normal play goes on waiting, a sound to release when finished stays).
      for (int i = 0; i < s->BufferCount; ++i) {
        SoundBuffer& b = s->Buffers[i];
        if (pause) {
          b.ResumeOnActivation = 0;
          if (AudioVoiceIsPlaying(b.Voice) == 1) {
            b.Loop = AudioVoiceIsLooping(b.Voice) == 1;
            AudioVoiceStop(b.Voice);
            b.ResumeOnActivation = 1;
            s->BufferStateKnown[i] = 1;
            s->BufferPlaying[i] = 1;
          }
        } else if (b.ResumeOnActivation) {
          ForgetHeldPlayState(s, i);
          AudioVoicePlay(b.Voice, b.Loop);
        }
      }
    }
    UM_UNLOCK(&SoundLock);
    UnlockHandleType(HandleType::Sound);
  }
  PauseSoftSoundPlayers(pause);
  if (!pause) WakeSoundWorker();
  return 0;
}
