// ----------------------------------------------------------------------------
// UmSoftSound - software sounds (PCM that the program reads and writes itself) and software
// sound players (a queue of samples in front of a looping voice, fed by the sound worker a
// little ahead of the play cursor, with silence when the queue runs dry).
//
// Both are handles of the SoftwareSound type, told apart by IsPlayer. The players' queues,
// positions and flags are touched only under the software-sound lock; software sounds take
// no lock (their samples belong to the caller's thread).
// Trust boundary: sample counts, formats and sizes come from the program and from sound
// files; every size is checked against what an int can hold before anything is allocated.
// Depends on: UmSound, UmSoundConvert, UmSoundDevice, UmRingBuffer, UmFile, UmHandle,
// UmASyncLoad, UmWindow, UmLog, UmMemory, PlatformFile.
// ----------------------------------------------------------------------------
#include <climits>
#include <cstring>

#include "../Ulmox.h"
#include "PlatformFile.h"
#include "UmASyncLoad.h"
#include "UmFile.h"
#include "UmLog.h"
#include "UmMemory.h"
#include "UmSound.h"
#include "UmWindow.h"

namespace {

// The most sample bytes of one software sound: a WAVE file of it must still be writable.
constexpr int64_t SoftSoundMaxBytes = INT_MAX - 64;
// The most a player's queue holds by default: what the ring's int capacity can grow to
// (a growth asks for half as much again as it holds).
constexpr int DefaultPlayerQueueLimit = static_cast<int>((static_cast<int64_t>(INT_MAX) - 1000) * 2 / 3);

// State shared by the players. The two nodes are the ends of the player list, and the real entries
// lie between them, which is why each walk below stops at the node whose Next is null.
struct SoftSoundState {
  HandleListNode PlayerHead;  // the players, under the software-sound lock
  HandleListNode PlayerTail;
  // A limit in bytes applied to each player's queue separately, not to their sum. QueueBytes reads
  // it under the lock.
  int QueueLimit;
};
SoftSoundState Soft = {{}, {}, DefaultPlayerQueueLimit};

// Brings a ring offset back into 0..size-1. The C++ remainder keeps the sign of the dividend, so a
// negative result needs size added: Wrap(-8268, 176400) gives 168132. The size must be positive.
int Wrap(int value, int size) {
  value %= size;
  return value < 0 ? value + size : value;
}

// Rounds a non-negative byte count up to whole sample frames: RoundUp(10, 4) is 13 / 4 * 4 = 12.
int RoundUp(int bytes, int block) { return (bytes + block - 1) / block * block; }

// PCM of 8 bits is unsigned with its midpoint at 0x80; the wider formats are signed, so their
// silence is zero.
uint8_t SilenceByte(const WAVEFORMATEX& f) { return f.wBitsPerSample == 8 ? 0x80 : 0; }

void WaitIfInactive() {
  if (ShouldWaitWhileInactive()) WaitWhileInactive();
}

SoftSoundHandleData* LookupSoft(int handle) {
  return LookupReadyRecord<SoftSoundHandleData>(handle, HandleType::SoftwareSound);
}

// Gives null for a player's handle too, so the software-sound calls treat a player like an invalid
// handle. LookupPlayer is the mirror image.
SoftSoundHandleData* LookupSoftSound(int handle) {
  SoftSoundHandleData* s = LookupSoft(handle);
  return s != nullptr && !s->IsPlayer ? s : nullptr;
}

SoftSoundHandleData* LookupPlayer(int handle) {
  SoftSoundHandleData* s = LookupSoft(handle);
  return s != nullptr && s->IsPlayer ? s : nullptr;
}

// Must cope with a record whose set-up stopped halfway, because the creation and load paths
// release the handle on failure.
int ReleaseSoftSoundHandleData(HandleHeader* header) {
  SoftSoundHandleData* s = reinterpret_cast<SoftSoundHandleData*>(header);
  if (s->IsPlayer) {
    UM_LOCK(&SoftSoundLock);
    // A null Prev means the player was never linked, as when its voice could not be created.
    // Unlinking comes before the voice is released, all under the lock, so the sound worker cannot
    // reach a player whose voice is gone.
    if (s->PlayerNode.Prev != nullptr) RemoveFromHandleList(&s->PlayerNode);
    ByteRingFree(&s->Queue);
    if (s->Buffer != nullptr) AudioVoiceRelease(s->Buffer);
    s->Buffer = nullptr;
    UM_UNLOCK(&SoftSoundLock);
  } else if (s->Samples != nullptr) {
    UM_FREE(s->Samples);
    s->Samples = nullptr;
  }
  return 0;
}

// Fills the format (tag 1, block align and byte rate from channels, bits and rate).
void MakeFormat(WAVEFORMATEX* f, int channels, int bits, int rate) {
  memset(f, 0, sizeof(*f));
  f->wFormatTag = 1;
  f->nChannels = static_cast<uint16_t>(channels);
  f->nSamplesPerSec = static_cast<uint32_t>(rate);
  // The byte rate on the next line is computed from this field, so the order matters. For 2
  // channels of 16 bits at 44100 Hz: 2 * (16 / 8) = 4 bytes per frame, then 44100 * 4 = 176400
  // bytes per second.
  f->nBlockAlign = static_cast<uint16_t>(channels * (bits / 8));
  f->nAvgBytesPerSec = static_cast<uint32_t>(rate) * f->nBlockAlign;
  f->wBitsPerSample = static_cast<uint16_t>(bits);
}

// The gate before any size arithmetic. It bounds a frame to 8 channels of 4 bytes, 32 bytes, and
// rules out a zero block align, which later code divides by.
int PlausibleFormat(int channels, int bits, int rate) {
  return channels >= 1 && channels <= 8 && (bits == 8 || bits == 16 || bits == 24 || bits == 32) && rate >= 1 &&
         rate <= AudioVoiceMaxFrequency;
}

// Sets the handle up as a software sound or a player. Software sound: samples adopts the
// given PCM (owned from now on), or allocates count frames. 0, or -1 (logged). Whether the
// handle is a player is settled when it is made (MakeSoftHandle; loaded sounds never are):
// delete-all reads it from other threads while a background load runs this.
int SetUpSoftSound(SoftSoundHandleData* s, int isPlayer, int channels, int bits, int rate, int count,
                   uint8_t* samples) {
  if (!PlausibleFormat(channels, bits, rate) || count < 0) {
    if (samples != nullptr) UM_FREE(samples);
    return -1;
  }
  MakeFormat(&s->Format, channels, bits, rate);
  if (!isPlayer) {
    int64_t bytes = static_cast<int64_t>(count) * s->Format.nBlockAlign;
    if (samples == nullptr && bytes > 0) {
      // Refused before allocating: an absurd size never reaches the allocator.
      if (bytes > SoftSoundMaxBytes)
        return WriteLogLine("ソフトハンドルの波形を格納するメモリ領域の確保に失敗しました in AddSoftSoundData\n");
      samples = static_cast<uint8_t*>(UM_ALLOC(static_cast<size_t>(bytes)));
      if (samples == nullptr)
        return WriteLogLine("ソフトハンドルの波形を格納するメモリ領域の確保に失敗しました in AddSoftSoundData\n");
    }
    s->SampleFrames = count;
    s->Samples = samples;
    return 0;
  }
  ByteRingInit(&s->Queue);
  s->QueuedSamples = 0;
  int block = s->Format.nBlockAlign;
  int bufferBytes = RoundUp(static_cast<int>(s->Format.nAvgBytesPerSec), block);
  AudioVoiceFormat f = {channels, rate, bits};
  s->Buffer = AudioVoiceCreate(&f, bufferBytes);
  if (s->Buffer == nullptr) return WriteLogLine("ソフトサウンドプレイヤー用サウンドバッファの作成に失敗しました\n");
  s->BufferBytes = bufferBytes;
  s->WritePosition = 0;
  s->EndMark = -1;
  s->LastCursor = 0;
  s->Ended = 0;
  s->Playing = 0;
  s->GuardBytes = RoundUp(static_cast<int>((static_cast<int64_t>(s->Format.nAvgBytesPerSec) * 12) >> 8), block);
  UM_LOCK(&SoftSoundLock);
  AddToHandleList(&Soft.PlayerHead, &s->PlayerNode, s->Header.Handle, s);
  UM_UNLOCK(&SoftSoundLock);
  return 0;
}

// A new handle set up as asked; -1 with the handle released on failure.
int MakeSoftHandle(int isPlayer, int channels, int bits, int rate, int count) {
  if (!SoundSystem.Running) return -1;
  WaitIfInactive();
  int handle = CreateHandle(HandleType::SoftwareSound, -1);
  if (handle < 0) return -1;
  SoftSoundHandleData* s = LookupRecord<SoftSoundHandleData>(handle, HandleType::SoftwareSound);
  s->IsPlayer = isPlayer;
  if (SetUpSoftSound(s, isPlayer, channels, bits, rate, count, nullptr) != 0) {
    ReleaseHandle(handle);
    return -1;
  }
  return handle;
}

// Decodes the source into the software sound handle. 0 or -1 (logged).
int LoadSoftFromSource(SoftSoundHandleData* s, const StreamData* source, const SoundCreateParams& p) {
  SoundConverter converter;
  memset(&converter, 0, sizeof(converter));
  if (SetupConverter(&converter, source, p.ConvertOption, p.VorbisBytes, p.AlternateVorbis) != 0)
    return WriteLogLine("ソフトサウンド用の音声ファイルのＰＣＭへの変換に失敗しました\n");
  WAVEFORMATEX format;
  void* pcm = nullptr;
  int bytes = 0;
  int converted = ConvertAllFast(&converter, &format, &pcm, &bytes);
  CloseConverter(&converter);
  if (converted != 0) return WriteLogLine("ソフトサウンド用の音声ファイルを格納するメモリ領域の確保に失敗しました\n");
  if (format.nBlockAlign == 0) {
    UM_FREE(pcm);
    return WriteLogLine("ソフトサウンド用の音声ファイルのＰＣＭへの変換に失敗しました\n");
  }
  // The decoded PCM becomes the samples as it is: no second copy.
  return SetUpSoftSound(s, 0, format.nChannels, format.wBitsPerSample, static_cast<int>(format.nSamplesPerSec),
                        bytes / format.nBlockAlign, static_cast<uint8_t*>(pcm));
}

// Shared by the direct and the asynchronous load. It does not release the handle on failure; that
// is left to both callers. The file is closed whether or not the decoding worked.
int LoadSoftFromFile(int handle, const SoundCreateParams& p, const char* path) {
  SoftSoundHandleData* s = LookupRecord<SoftSoundHandleData>(handle, HandleType::SoftwareSound);
  if (s == nullptr) return -1;
  DataFileId file = OpenDataFile(path);
  if (file == 0) return -1;
  StreamData source = {FileStreamFunctions, FileIdToStreamHandle(file)};
  int result = LoadSoftFromSource(s, &source, p);
  CloseDataFile(file);
  return result;
}

void LoadSoftWorker(LoadRequest* request) {
  SoundCreateParams p = {};
  p.ConvertOption = UnpackInt(request);
  p.VorbisBytes = UnpackInt(request);
  p.AlternateVorbis = UnpackInt(request);
  int handle = UnpackInt(request);
  const char* path = UnpackText(request);
  int result = path != nullptr ? LoadSoftFromFile(handle, p, path) : -1;
  FinishHandleLoad(handle, result, result != 0);
}

struct SoftLoadContext {
  const SoundCreateParams* Params;
  int Handle;
  const char* Path;
};

// Writes the request in the order LoadSoftWorker reads it. A field added here must be added there
// at the same place.
void PackSoftLoad(LoadRequestWriter* w, const void* context) {
  const SoftLoadContext* c = static_cast<const SoftLoadContext*>(context);
  PackInt(w, c->Params->ConvertOption);
  PackInt(w, c->Params->VorbisBytes);
  PackInt(w, c->Params->AlternateVorbis);
  PackInt(w, c->Handle);
  PackText(w, c->Path);
}

// Builds one sample frame as WriteSoftSoundSample stores it (clamped; v2 ignored for mono).
void PackFrame(const WAVEFORMATEX& f, int v1, int v2, uint8_t* out) {
  // Out-of-range values saturate instead of wrapping: 40000 becomes 32767 in a 16-bit sound, and
  // -5 becomes 0 in an 8-bit one. Only the first two channels are written; bytes of further
  // channels keep what they held.
  auto clamp = [](int v, int low, int high) { return v < low ? low : v > high ? high : v; };
  if (f.wBitsPerSample == 8) {
    out[0] = static_cast<uint8_t>(clamp(v1, 0, 255));
    if (f.nChannels > 1) out[1] = static_cast<uint8_t>(clamp(v2, 0, 255));
  } else if (f.wBitsPerSample == 16) {
    int16_t a = static_cast<int16_t>(clamp(v1, -32768, 32767));
    // Copied with memcpy because out is a plain byte pointer with no promise of 16-bit alignment.
    memcpy(out, &a, 2);
    if (f.nChannels > 1) {
      int16_t b = static_cast<int16_t>(clamp(v2, -32768, 32767));
      memcpy(out + 2, &b, 2);
    }
  }
}

// Under the software-sound lock: appends whole frames to the queue, refusing (without
// touching what is queued) what would pass the queue's limit.
int QueueBytes(SoftSoundHandleData* p, const void* data, int frames) {
  // Computed in 64 bits so that a huge frame count is caught by the limit test instead of
  // overflowing. With a limit of 100 bytes and 96 queued, two 4-byte frames are refused because 8
  // exceeds the 4 that remain.
  int64_t bytes = static_cast<int64_t>(frames) * p->Format.nBlockAlign;
  if (frames <= 0 || bytes > Soft.QueueLimit - static_cast<int64_t>(ByteRingLength(&p->Queue)))
    return WriteLogFormat("リングバッファへのデータの追加に失敗しました(追加する長さ %lld byte)",
                          static_cast<long long>(bytes));
  // The cast is lossless here: the test above kept bytes within the limit, which is itself an int.
  if (ByteRingPut(&p->Queue, data, static_cast<int>(bytes)) != 0) {
    // The ring lost its contents when it could not grow: the count follows it.
    p->QueuedSamples = 0;
    return -1;
  }
  // QueuedSamples counts frames while the ring counts bytes, so the two must move together: the
  // ring holds QueuedSamples times the block align.
  p->QueuedSamples += frames;
  return 0;
}

// The block align and byte rate need no comparison, as MakeFormat derives them from these three
// fields.
int SameFormat(const WAVEFORMATEX& a, const WAVEFORMATEX& b) {
  return a.nChannels == b.nChannels && a.wBitsPerSample == b.wBitsPerSample && a.nSamplesPerSec == b.nSamplesPerSec;
}

}  // namespace

// ---------------------------------------------------------------- Engine-internal

int RegisterSoftSoundType() {
  // The ends must be joined before the first player is created, since players are linked between
  // them.
  InitHandleList(&Soft.PlayerHead, &Soft.PlayerTail);
  return RegisterHandleType(HandleType::SoftwareSound, static_cast<int>(sizeof(SoftSoundHandleData)), 8192, nullptr,
                            ReleaseSoftSoundHandleData, "ソフトサウンド");
}

// Zero or a negative value restores the default. Lowering the limit discards nothing: a queue
// already above it keeps its samples, and further additions are refused until enough has been
// played.
int SetSoftSoundPlayerQueueLimit(int bytes) {
  UM_LOCK(&SoftSoundLock);
  Soft.QueueLimit = bytes > 0 ? bytes : DefaultPlayerQueueLimit;
  UM_UNLOCK(&SoftSoundLock);
  return 0;
}

// Tops up the voice's looping buffer so that about two guard lengths lie ahead of the play cursor,
// and notices when the last queued sample has been played. The worker, the start call and the
// empty query all come here, already holding the lock, so the lock must allow the same thread to
// take it again.
int FeedSoftSoundPlayer(SoftSoundHandleData* p) {
  if (!p->Playing) return 0;
  UM_LOCK(&SoftSoundLock);
  const int block = p->Format.nBlockAlign;
  int c = 0;
  AudioVoiceGetPosition(p->Buffer, &c, nullptr);
  // The lead: what was written ahead of the cursor. A cursor that has overtaken the write
  // position (the worker came too late) would otherwise play a second of stale samples
  // before the guard zone came round again: writing goes on from the cursor instead.
  p->RingPlayed += Wrap(c - p->LeadCursor, p->BufferBytes);
  // RingPlayed grows by the distance the cursor moved since the last call, taken around the ring.
  // A cursor that went a full buffer round in between looks as if it had not made that lap, so
  // calls have to come well within a second of each other.
  p->LeadCursor = c;
  int64_t lead = p->RingWritten - p->RingPlayed;
  // Recorded only while the voice runs, so the fill made before playback starts does not enter the
  // figures.
  if (AudioVoiceIsPlaying(p->Buffer) == 1) RecordLead(PlayerLeadStats(), lead, static_cast<int>(p->Format.nAvgBytesPerSec));
  // With 16536 bytes written and 17000 played the lead is -464. Writing then resumes at the
  // cursor, on a frame boundary, and the totals are levelled so that the lead counts from zero
  // again.
  if (lead < 0) {
    p->WritePosition = c - c % block;
    p->RingWritten = p->RingPlayed;
  }
  // End detection: has the cursor moved across the end mark?
  if (p->EndMark != -1 && !p->Ended) {
    // The first case is a cursor that moved forward without wrapping, the second one that passed
    // the buffer's end. With last 176000, cursor 400 and mark 100 the wrap case applies, and 100
    // <= 400 shows the mark was crossed. An unmoved cursor matches neither.
    int last = p->LastCursor, mark = p->EndMark;
    if ((last < c && last <= mark && mark <= c) || (c < last && (mark >= last || mark <= c))) {
      p->Ended = 1;
    } else {
      p->LastCursor = c;
    }
  }
  // The guard zone is the stretch of GuardBytes just before the write position, from g to w. It
  // may itself straddle the buffer's end, hence the two forms of the test below.
  int w = p->WritePosition;
  int g = w - p->GuardBytes;
  if (g < 0) g += p->BufferBytes;
  // With w at 16536 and a guard of 8268, g is 8268. A cursor at 5000 is outside and nothing is
  // written; at 9000 it is inside, less than a guard length remains, and the buffer needs filling.
  int outside = g < w ? (c < g || c > w) : (w < c && c < g);
  if (outside) {
    UM_UNLOCK(&SoftSoundLock);
    return 0;  // enough is written ahead
  }
  // One guard length plus how far the cursor has entered the zone, which restores the lead to two
  // guards. A cursor at 9000 gives (8268 + 732) / 4 = 2250 frames, or 9000 bytes; added to the
  // 7536 still ahead that makes 16536.
  int n = (p->GuardBytes + Wrap(c - g, p->BufferBytes)) / block;
  if (n <= 0) {
    UM_UNLOCK(&SoftSoundLock);
    return 0;
  }
  // A queue that is short but not empty is written without padding, so samples arriving before the
  // next call follow on without a gap. Silence is written only once the queue is completely empty.
  int dataFrames = p->QueuedSamples >= n ? n : p->QueuedSamples;
  int silenceFrames = p->QueuedSamples > 0 ? 0 : n;
  int dataBytes = dataFrames * block;
  int total = (dataFrames + silenceFrames) * block;
  void *first = nullptr, *second = nullptr;
  int firstBytes = 0, secondBytes = 0;
  // The marks, the frame count and the ring change only after the lock succeeds, so a failure here
  // loses no queued samples.
  if (AudioVoiceLock(p->Buffer, w, total, &first, &firstBytes, &second, &secondBytes) != 0) {
    UM_UNLOCK(&SoftSoundLock);
    return -1;
  }
  // Only the first silent block sets the mark; later ones leave it, so it stays where the real
  // samples ended. The cursor is remembered as the starting point for the crossing test.
  if (silenceFrames > 0 && p->EndMark == -1) {
    p->EndMark = Wrap(w + dataBytes, p->BufferBytes);
    p->LastCursor = c;
    p->Ended = 0;
  }
  if (dataFrames > 0 && p->EndMark != -1) {
    // New samples after silence: the player is not empty any more, and the end of these
    // samples is the next end to watch for.
    p->Ended = 0;
    p->LastCursor = 0;
    p->EndMark = -1;
  }
  p->QueuedSamples -= dataFrames;
  int fromQueue = dataBytes;
  uint8_t* regions[2] = {static_cast<uint8_t*>(first), static_cast<uint8_t*>(second)};
  int sizes[2] = {firstBytes, second != nullptr ? secondBytes : 0};
  // The locked range comes in two pieces when it runs past the buffer's end. Queue bytes fill the
  // pieces in order, and whatever a piece has left over becomes silence.
  for (int r = 0; r < 2; ++r) {
    if (regions[r] == nullptr || sizes[r] == 0) continue;
    int take = fromQueue < sizes[r] ? fromQueue : sizes[r];
    if (take > 0 && ByteRingTake(&p->Queue, regions[r], take, 0) != 0) {
      // The queue lost bytes it counted: silence in their place, and the count corrected.
      take = 0;
      fromQueue = 0;
      p->QueuedSamples = ByteRingLength(&p->Queue) / block;
    }
    fromQueue -= take;
    if (take < sizes[r]) memset(regions[r] + take, SilenceByte(p->Format), static_cast<size_t>(sizes[r] - take));
  }
  AudioVoiceUnlock(p->Buffer, first, firstBytes, second, secondBytes);
  // The write position and the written total advance by the same amount, silence included, because
  // silence also counts as lead.
  p->WritePosition = Wrap(w + total, p->BufferBytes);
  p->RingWritten += total;
  UM_UNLOCK(&SoftSoundLock);
  return 0;
}

// One pass of feeding over the playing players. The lock is held throughout, so no player can be
// unlinked during the walk.
int ProcessSoftSoundPlayers() {
  if (!SoundSystem.Running) return -1;
  UM_LOCK(&SoftSoundLock);
  for (HandleListNode* n = Soft.PlayerHead.Next; n != nullptr && n->Next != nullptr; n = n->Next) {
    SoftSoundHandleData* p = static_cast<SoftSoundHandleData*>(n->Record);
    if (p->Playing) FeedSoftSoundPlayer(p);
  }
  UM_UNLOCK(&SoftSoundLock);
  return 0;
}

int AnySoftSoundPlayerPlaying() {
  if (!SoundSystem.Running) return 0;
  UM_LOCK(&SoftSoundLock);
  int playing = 0;
  for (HandleListNode* n = Soft.PlayerHead.Next; n != nullptr && n->Next != nullptr && !playing; n = n->Next)
    playing = static_cast<SoftSoundHandleData*>(n->Record)->Playing;
  UM_UNLOCK(&SoftSoundLock);
  return playing;
}

// Stops the voices without touching Playing, so the player still counts as started. WasPlaying
// remembers which voices really ran, and only those are started again.
int PauseSoftSoundPlayers(int pause) {
  UM_LOCK(&SoftSoundLock);
  for (HandleListNode* n = Soft.PlayerHead.Next; n != nullptr && n->Next != nullptr; n = n->Next) {
    SoftSoundHandleData* p = static_cast<SoftSoundHandleData*>(n->Record);
    if (pause) {
      // A second pause is skipped: it would find the voice stopped and overwrite WasPlaying with
      // 0, and the player would then stay silent after the resume.
      if (p->Buffer == nullptr || p->Paused) continue;
      int playing = AudioVoiceIsPlaying(p->Buffer);
      if (playing < 0) {
        p->Paused = 0;
        continue;
      }
      p->Paused = 1;
      p->WasPlaying = playing == 1;
      if (playing == 1) AudioVoiceStop(p->Buffer);
    } else {
      // A player stopped during the pause has Playing cleared, so only its pause flag is dropped
      // and its voice stays stopped.
      if (!p->Playing) {
        p->Paused = 0;
        continue;
      }
      if (p->Buffer != nullptr && p->Paused && p->WasPlaying) AudioVoicePlay(p->Buffer, p->BufferLoop);
      p->Paused = 0;
    }
  }
  UM_UNLOCK(&SoftSoundLock);
  return 0;
}

// ---------------------------------------------------------------- Software sounds

int LoadSoftSound(const char* fileName) {
  if (!SoundSystem.Running || fileName == nullptr) return -1;
  WaitIfInactive();
  char path[1024];
  // The path is resolved before a handle exists, so a failure here has nothing to release.
  if (MakeFullPath(fileName, path, sizeof(path)) != 0) return -1;
  int handle = CreateHandle(HandleType::SoftwareSound, -1);
  if (handle < 0) return -1;
  // The settings are read once at the call and, for an asynchronous load, packed into the request
  // along with the path.
  const SoundCreateParams params = CurrentSoundParams();
  if (IsAsyncLoadOn() && IsAsyncLoadStarted()) {
    SoftLoadContext context = {&params, handle, path};
    if (QueueHandleLoad(handle, LoadSoftWorker, PackSoftLoad, &context) == 0) return handle;
    ReleaseHandle(handle);
    return -1;
  }
  if (LoadSoftFromFile(handle, params, path) != 0) {
    ReleaseHandle(handle);
    return -1;
  }
  return handle;
}

// Decodes during the call even when asynchronous loading is on. The samples end up in their own
// memory, so the image has to stay valid only until this returns.
int LoadSoftSoundFromImage(const void* image, int size) {
  if (!SoundSystem.Running || image == nullptr || size <= 0) return -1;
  WaitIfInactive();
  int handle = CreateHandle(HandleType::SoftwareSound, -1);
  if (handle < 0) return -1;
  SoftSoundHandleData* s = LookupRecord<SoftSoundHandleData>(handle, HandleType::SoftwareSound);
  void* memory = OpenMemoryStream(image, static_cast<size_t>(size));
  StreamData source = {MemoryStreamFunctions, memory};
  int result = memory != nullptr ? LoadSoftFromSource(s, &source, CurrentSoundParams()) : -1;
  if (memory != nullptr) CloseMemoryStream(memory);
  if (result != 0) {
    ReleaseHandle(handle);
    return -1;
  }
  return handle;
}

int MakeSoftSound(int channels, int bits, int samplesPerSec, int sampleCount) {
  return MakeSoftHandle(0, channels, bits, samplesPerSec, sampleCount);
}

int MakeSoftSoundLike(int softSound, int sampleCount) {
  int channels = 0, bits = 0, rate = 0;
  if (sampleCount < 0 || GetSoftSoundFormat(softSound, &channels, &bits, &rate) != 0) return -1;
  return MakeSoftSound(channels, bits, rate, sampleCount);
}

int MakeSoftSound2Ch16Bit44KHz(int sampleCount) { return MakeSoftSound(2, 16, 44100, sampleCount); }
int MakeSoftSound2Ch16Bit22KHz(int sampleCount) { return MakeSoftSound(2, 16, 22050, sampleCount); }
int MakeSoftSound2Ch8Bit44KHz(int sampleCount) { return MakeSoftSound(2, 8, 44100, sampleCount); }
int MakeSoftSound2Ch8Bit22KHz(int sampleCount) { return MakeSoftSound(2, 8, 22050, sampleCount); }
int MakeSoftSound1Ch16Bit44KHz(int sampleCount) { return MakeSoftSound(1, 16, 44100, sampleCount); }
int MakeSoftSound1Ch16Bit22KHz(int sampleCount) { return MakeSoftSound(1, 16, 22050, sampleCount); }
int MakeSoftSound1Ch8Bit44KHz(int sampleCount) { return MakeSoftSound(1, 8, 44100, sampleCount); }
int MakeSoftSound1Ch8Bit22KHz(int sampleCount) { return MakeSoftSound(1, 8, 22050, sampleCount); }

int DeleteSoftSound(int handle) {
  // A handle still loading is a software sound (players are made at once), and its record
  // is the loader's until the load ends: only a ready one is asked what it is.
  if (LookupLoadingHandle(handle, HandleType::SoftwareSound) == nullptr) {
    SoftSoundHandleData* s = LookupReadyRecord<SoftSoundHandleData>(handle, HandleType::SoftwareSound);
    if (s == nullptr || s->IsPlayer) return -1;
  }
  return ReleaseHandle(handle);
}

namespace {
// Given to ReleaseHandlesOfType as the test for what to spare. Both kinds share one handle type,
// so each delete-all call must exclude the other kind.
int KeepPlayers(HandleHeader* header) { return reinterpret_cast<SoftSoundHandleData*>(header)->IsPlayer; }
int KeepSoftSounds(HandleHeader* header) { return !reinterpret_cast<SoftSoundHandleData*>(header)->IsPlayer; }
}  // namespace

int DeleteAllSoftSounds() {
  if (!SoundSystem.Running) return -1;
  return ReleaseHandlesOfType(HandleType::SoftwareSound, KeepPlayers);
}

int SaveSoftSound(int handle, const char* fileName) {
  SoftSoundHandleData* s = LookupSoftSound(handle);
  if (s == nullptr || fileName == nullptr) return -1;
  int bytes = s->SampleFrames * s->Format.nBlockAlign;
  uint8_t header[46];
  int imageSize = 0;
  // The header alone, built as for a WAVE image of no samples, then the real sizes.
  uint8_t* empty = BuildWaveImage(s->Format, nullptr, 0, &imageSize);
  if (empty == nullptr) return -1;
  memcpy(header, empty, sizeof(header));
  UM_FREE(empty);
  // The RIFF size leaves out its own first 8 bytes, hence 46 - 8 = 38 plus the samples. A sound of
  // 4000 bytes gets 4038 and 4000.
  uint32_t riffSize = static_cast<uint32_t>(bytes) + 38, dataSize = static_cast<uint32_t>(bytes);
  // Both sizes are stored low byte first: 4038, or 0x0FC6, becomes C6 0F 00 00.
  for (int i = 0; i < 4; ++i) {
    header[4 + i] = static_cast<uint8_t>(riffSize >> (8 * i));
    header[42 + i] = static_cast<uint8_t>(dataSize >> (8 * i));
  }
  PlatformFile* file = PlatformFileOpen(fileName, PlatformFileMode_Write);
  if (file == nullptr) return -1;
  // The samples are tried only if the header was written whole, and a sound without samples skips
  // that write. The file is closed either way.
  int ok = PlatformFileWrite(file, header, sizeof(header)) == static_cast<int64_t>(sizeof(header)) &&
           (bytes == 0 || PlatformFileWrite(file, s->Samples, static_cast<size_t>(bytes)) == bytes);
  // A write that fell short is a failure, not a saved file.
  return PlatformFileClose(file) == 0 && ok ? 0 : -1;
}

int GetSoftSoundSampleCount(int handle) {
  SoftSoundHandleData* s = LookupSoftSound(handle);
  return s != nullptr ? s->SampleFrames : -1;
}

int GetSoftSoundFormat(int handle, int* channels, int* bits, int* samplesPerSec) {
  SoftSoundHandleData* s = LookupSoftSound(handle);
  if (s == nullptr) return -1;
  if (channels != nullptr) *channels = s->Format.nChannels;
  if (bits != nullptr) *bits = s->Format.wBitsPerSample;
  if (samplesPerSec != nullptr) *samplesPerSec = static_cast<int>(s->Format.nSamplesPerSec);
  return 0;
}

int ReadSoftSoundSample(int handle, int sampleIndex, int* channel1, int* channel2) {
  SoftSoundHandleData* s = LookupSoftSound(handle);
  if (s == nullptr || sampleIndex < 0 || sampleIndex >= s->SampleFrames) return -1;
  // The index is widened before the multiplication so that the offset is not computed in an int.
  const uint8_t* frame = s->Samples + static_cast<size_t>(sampleIndex) * s->Format.nBlockAlign;
  int mono = s->Format.nChannels == 1;
  if (s->Format.wBitsPerSample == 8) {
    if (channel1 != nullptr) *channel1 = frame[0];
    // A mono sound reports silence for the second channel: 128 in unsigned 8-bit PCM, 0 in the
    // 16-bit branch.
    if (channel2 != nullptr) *channel2 = mono ? 128 : frame[1];
  } else if (s->Format.wBitsPerSample == 16) {
    int16_t a = 0, b = 0;
    memcpy(&a, frame, 2);
    if (!mono) memcpy(&b, frame + 2, 2);
    if (channel1 != nullptr) *channel1 = a;
    if (channel2 != nullptr) *channel2 = b;
  }
  return 0;
}

int WriteSoftSoundSample(int handle, int sampleIndex, int channel1, int channel2) {
  SoftSoundHandleData* s = LookupSoftSound(handle);
  if (s == nullptr || sampleIndex < 0 || sampleIndex >= s->SampleFrames) return -1;
  PackFrame(s->Format, channel1, channel2, s->Samples + static_cast<size_t>(sampleIndex) * s->Format.nBlockAlign);
  return 0;
}

// The pointer is the record's own memory, not a copy, and dies with the handle. Null can also mean
// a valid sound of zero length.
void* GetSoftSoundData(int handle) {
  SoftSoundHandleData* s = LookupSoftSound(handle);
  return s != nullptr ? s->Samples : nullptr;
}

// Turns the samples into a WAVE image in memory and passes it through the ordinary sound loader.
// The software sound is left unchanged and can be deleted afterwards.
int LoadSoundFromSoftSound(int softSound, int bufferCount) {
  SoftSoundHandleData* soft = LookupSoftSound(softSound);
  if (soft == nullptr || !SoundSystem.Running) return -1;
  int imageSize = 0;
  uint8_t* image = BuildWaveImage(soft->Format, soft->Samples, soft->SampleFrames * soft->Format.nBlockAlign, &imageSize);
  if (image == nullptr) return WriteLogLine("仮WAVEファイルイメージ用のメモリ確保に失敗しました\n");
  SoundCreateParams params = CurrentSoundParams();
  if (params.DataType == 3) params.DataType = 0;  // no file to stream from
  int handle = CreateSoundHandle();
  // If no handle could be made, the result becomes -1 and control still reaches the line that
  // frees the image.
  SoundHandleData* s = handle >= 0 ? LookupRecord<SoundHandleData>(handle, HandleType::Sound) : nullptr;
  int result = s != nullptr ? LoadSoundFromImage(s, params, image, static_cast<size_t>(imageSize),
                                                 bufferCount > SoundBufferMax ? SoundBufferMax : bufferCount)
                            : -1;
  UM_FREE(image);
  if (result != 0) {
    if (handle >= 0) ReleaseHandle(handle);
    return -1;
  }
  return handle;
}

// ---------------------------------------------------------------- Players

int MakeSoftSoundPlayer(int channels, int bits, int samplesPerSec) {
  return MakeSoftHandle(1, channels, bits, samplesPerSec, 0);
}

int MakeSoftSoundPlayerLike(int softSound) {
  int channels = 0, bits = 0, rate = 0;
  if (GetSoftSoundFormat(softSound, &channels, &bits, &rate) != 0) return -1;
  return MakeSoftSoundPlayer(channels, bits, rate);
}

int MakeSoftSoundPlayer2Ch16Bit44KHz() { return MakeSoftSoundPlayer(2, 16, 44100); }
int MakeSoftSoundPlayer2Ch16Bit22KHz() { return MakeSoftSoundPlayer(2, 16, 22050); }
int MakeSoftSoundPlayer2Ch8Bit44KHz() { return MakeSoftSoundPlayer(2, 8, 44100); }
int MakeSoftSoundPlayer2Ch8Bit22KHz() { return MakeSoftSoundPlayer(2, 8, 22050); }
int MakeSoftSoundPlayer1Ch16Bit44KHz() { return MakeSoftSoundPlayer(1, 16, 44100); }
int MakeSoftSoundPlayer1Ch16Bit22KHz() { return MakeSoftSoundPlayer(1, 16, 22050); }
int MakeSoftSoundPlayer1Ch8Bit44KHz() { return MakeSoftSoundPlayer(1, 8, 44100); }
int MakeSoftSoundPlayer1Ch8Bit22KHz() { return MakeSoftSoundPlayer(1, 8, 22050); }

int DeleteSoftSoundPlayer(int handle) {
  SoftSoundHandleData* p = LookupRecord<SoftSoundHandleData>(handle, HandleType::SoftwareSound);
  if (p == nullptr || !p->IsPlayer) return -1;
  return ReleaseHandle(handle);
}

int DeleteAllSoftSoundPlayers() {
  if (!SoundSystem.Running) return -1;
  return ReleaseHandlesOfType(HandleType::SoftwareSound, KeepSoftSounds);
}

int AddSoftSoundToPlayer(int player, int softSound, int firstSample, int sampleCount) {
  if (!SoundSystem.Running) return -1;
  SoftSoundHandleData* p = LookupPlayer(player);
  SoftSoundHandleData* s = LookupSoftSound(softSound);
  // The formats must match exactly because nothing converts the samples on the way. The sum is
  // made in 64 bits so that a large first sample plus a count cannot wrap round and pass the range
  // test.
  if (p == nullptr || s == nullptr || !SameFormat(p->Format, s->Format) || sampleCount <= 0 || firstSample < 0 ||
      static_cast<int64_t>(firstSample) + sampleCount > s->SampleFrames)
    return -1;
  UM_LOCK(&SoftSoundLock);
  int result = QueueBytes(p, s->Samples + static_cast<size_t>(firstSample) * s->Format.nBlockAlign, sampleCount);
  UM_UNLOCK(&SoftSoundLock);
  return result;
}

// sampleCount is in frames, not bytes: 100 frames of 16-bit stereo read 400 bytes from the
// caller's buffer.
int AddRawSamplesToPlayer(int player, const void* samples, int sampleCount) {
  if (!SoundSystem.Running) return -1;
  SoftSoundHandleData* p = LookupPlayer(player);
  if (p == nullptr || samples == nullptr || sampleCount <= 0) return -1;
  UM_LOCK(&SoftSoundLock);
  int result = QueueBytes(p, samples, sampleCount);
  UM_UNLOCK(&SoftSoundLock);
  return result;
}

int AddOneSampleToPlayer(int player, int channel1, int channel2) {
  if (!SoundSystem.Running) return -1;
  SoftSoundHandleData* p = LookupPlayer(player);
  if (p == nullptr) return -1;
  uint8_t frame[8] = {};
  PackFrame(p->Format, channel1, channel2, frame);
  UM_LOCK(&SoftSoundLock);
  int result = QueueBytes(p, frame, 1);
  UM_UNLOCK(&SoftSoundLock);
  return result;
}

int GetPlayerQueuedSamples(int player) {
  SoftSoundHandleData* p = LookupPlayer(player);
  if (p == nullptr) return -1;
  UM_LOCK(&SoftSoundLock);
  // Counts only what still waits in the queue. Samples already moved to the voice's buffer may not
  // have been heard yet, so zero does not mean that playback is over; IsSoftSoundPlayerEmpty
  // answers that.
  int queued = p->QueuedSamples;
  UM_UNLOCK(&SoftSoundLock);
  return queued;
}

int GetSoftSoundPlayerFormat(int player, int* channels, int* bits, int* samplesPerSec) {
  SoftSoundHandleData* p = LookupPlayer(player);
  if (p == nullptr) return -1;
  if (channels != nullptr) *channels = p->Format.nChannels;
  if (bits != nullptr) *bits = p->Format.wBitsPerSample;
  if (samplesPerSec != nullptr) *samplesPerSec = static_cast<int>(p->Format.nSamplesPerSec);
  return 0;
}

int IsSoftSoundPlayerPlaying(int player) {
  SoftSoundHandleData* p = LookupPlayer(player);
  // Tells whether the player has been started and not stopped. It stays set while
  // PauseSoftSoundPlayers holds the voice.
  return p != nullptr ? p->Playing : -1;
}

int IsSoftSoundPlayerEmpty(int player) {
  if (!SoundSystem.Running) return -1;
  SoftSoundHandleData* p = LookupPlayer(player);
  if (p == nullptr) return -1;
  UM_LOCK(&SoftSoundLock);
  // Feeding first brings the end detection up to date with the cursor. A player that is not
  // playing is not fed, so its last known state is reported.
  FeedSoftSoundPlayer(p);
  // An empty queue alone is not enough: the cursor must also have passed the end mark. A new
  // player that has played nothing therefore gives 0.
  int empty = p->QueuedSamples > 0 ? 0 : p->Ended;
  UM_UNLOCK(&SoftSoundLock);
  return empty;
}

int StartSoftSoundPlayer(int player) {
  if (!SoundSystem.Running) return -1;
  SoftSoundHandleData* p = LookupPlayer(player);
  if (p == nullptr) return -1;
  UM_LOCK(&SoftSoundLock);
  int result = 0;
  if (!p->Playing) {
    // Playing must be set before the feed, which returns at once without it. Feeding before the
    // voice starts puts the first samples in place under the cursor; if the voice then fails to
    // start, the flag is taken back.
    p->Playing = 1;
    FeedSoftSoundPlayer(p);
    result = AudioVoicePlay(p->Buffer, 1);
    p->BufferLoop = 1;
    if (result != 0) p->Playing = 0;
  }
  UM_UNLOCK(&SoftSoundLock);
  // Woken after the lock is given up, since the worker needs that same lock to feed the players.
  WakeSoundWorker();
  return result;
}

// Neither the queue nor any position is reset, so a later start carries on with the samples that
// remain. ResetSoftSoundPlayer is the call that discards them.
int StopSoftSoundPlayer(int player) {
  if (!SoundSystem.Running) return -1;
  SoftSoundHandleData* p = LookupPlayer(player);
  if (p == nullptr) return -1;
  UM_LOCK(&SoftSoundLock);
  if (p->Playing) {
    AudioVoiceStop(p->Buffer);
    p->Playing = 0;
  }
  UM_UNLOCK(&SoftSoundLock);
  return 0;
}

int ResetSoftSoundPlayer(int player) {
  if (!SoundSystem.Running) return -1;
  SoftSoundHandleData* p = LookupPlayer(player);
  if (p == nullptr) return -1;
  UM_LOCK(&SoftSoundLock);
  // The voice is stopped and rewound first, because the positions cleared below are only right for
  // a cursor standing at 0.
  AudioVoiceStop(p->Buffer);
  AudioVoiceSetPosition(p->Buffer, 0);
  ByteRingFree(&p->Queue);
  ByteRingInit(&p->Queue);
  p->QueuedSamples = 0;
  p->WritePosition = 0;
  p->EndMark = -1;
  p->LastCursor = 0;
  p->Ended = 0;
  p->Playing = 0;
  // These three and the write position must restart together: the lead is computed from them, and
  // a stale one would make the next feed misjudge how much lies ahead. The first feed then finds
  // cursor and write position both at 0 and writes two guard lengths.
  p->LeadCursor = 0;
  p->RingWritten = 0;
  p->RingPlayed = 0;
  UM_UNLOCK(&SoftSoundLock);
  return 0;
}
