// ----------------------------------------------------------------------------
// UmSoundStream - stream sounds: up to three data entries decoded while they play, through
// one looping voice of one second (the ring) that the sound worker refills ahead of the play
// cursor; loop points, repeats, the loop of the whole entry list, and rings shared between
// handles (union handles).
//
// An entry is read through the sound converter, or through a renderer that makes PCM on
// demand (a synthesizer): both feed the same refill. All stream state is changed under the
// sound lock, which the worker holds for each pass.
//
// Trust boundary: entries are files and memory images from outside. Whatever their headers
// claim, a refill only writes what the decoder really delivered and fills the rest of the
// ring with silence once the data ends, so a damaged or truncated source ends the stream
// with silence and never plays stale ring contents.
// Depends on: UmSound, UmSoundConvert, UmSoundDevice, UmFile, UmStream, UmHandle, UmLog, UmMemory.
// ----------------------------------------------------------------------------
#include <cstring>

#include "../Ulmox.h"
#include "UmFile.h"
#include "UmLog.h"
#include "UmMemory.h"
#include "UmSound.h"
#include "UmStream.h"

namespace {

struct StreamListState {
  HandleListNode Head;
  HandleListNode Tail;
  // Where a refill decodes before its bytes go into a ring (under the sound lock).
  uint8_t* Scratch;
  int ScratchSize;
};
StreamListState Streams;

SoundLeadStats StreamLead = {-1, 0, 0};
SoundLeadStats PlayerLead = {-1, 0, 0};

int Wrap(int value, int size) {
  value %= size;
  return value < 0 ? value + size : value;
}

// Whether c lies in the span of the ring from a up to (not including) b.
int InSpan(int c, int a, int b) { return a <= b ? (a <= c && c < b) : (c >= a || c < b); }

int RoundDown(int bytes, int block) { return bytes - bytes % block; }
int RoundUp(int bytes, int block) { return (bytes + block - 1) / block * block; }

uint8_t SilenceByte(const WAVEFORMATEX& f) { return f.wBitsPerSample == 8 ? 0x80 : 0; }

// The record whose ring the handle plays through: itself, or its union handle's. Records
// using a union handle keep it alive (its release waits for them).
SoundHandleData* RingOwner(SoundHandleData* s) {
  if (s->UnionHandle == -1) return s;
  return LookupRecord<SoundHandleData>(s->UnionHandle, HandleType::Sound);
}

AudioVoice* RingVoice(SoundHandleData* s) {
  SoundHandleData* owner = RingOwner(s);
  return owner != nullptr && owner->BufferCount > 0 ? owner->Buffers[0].Voice : nullptr;
}

// The handle's data is what the ring holds.
int HoldsRing(SoundHandleData* s) {
  SoundHandleData* owner = RingOwner(s);
  return owner != nullptr && owner->UnionPlaying == s->Header.Handle;
}

int RingCursor(SoundHandleData* s) {
  int cursor = 0;
  AudioVoiceGetPosition(RingVoice(s), &cursor, nullptr);
  return cursor;
}

// ---------------------------------------------------------------- Entries

int EntryRead(StreamEntry& e, void* out, int bytes) {
  int got = e.Render != nullptr ? e.Render->Render(e.RenderContext, out, bytes) : ConvertRead(&e.Converter, out, bytes);
  return got > 0 ? (got < bytes ? got : bytes) : 0;
}

int EntrySeek(StreamEntry& e, int sample) {
  if (e.Render != nullptr) return e.Render->Seek != nullptr ? e.Render->Seek(e.RenderContext, sample) : -1;
  return ConvertSeek(&e.Converter, sample);
}

int64_t EntryTotalBytes(StreamEntry& e, int blockAlign) {
  if (e.Render != nullptr) {
    int64_t frames = e.Render->TotalSamples != nullptr ? e.Render->TotalSamples(e.RenderContext) : -1;
    return frames >= 0 ? frames * blockAlign : -1;
  }
  return ConvertTotalBytes(&e.Converter);
}

void ReleaseEntry(StreamEntry& e) {
  if (e.Render != nullptr) {
    if (e.Render->Close != nullptr) e.Render->Close(e.RenderContext);
  } else {
    CloseConverter(&e.Converter);
  }
  if (e.Source.Handle != nullptr) {
    if (e.SourceIsFile) {
      e.Source.Functions.Close(e.Source.Handle);
    } else if (e.Image != nullptr) {
      CloseMemoryStream(e.Source.Handle);
    }
  }
  if (e.Image != nullptr) UM_FREE(e.Image);
  e = StreamEntry{};
  e.PlayEnd = -1;
}

// Reads the whole source into a new allocation; null (with *size 0) on failure.
uint8_t* ReadWholeSource(const StreamData* source, int* size) {
  *size = 0;
  StreamData stream = *source;
  int64_t length = StreamLength(&stream);
  if (length <= 0 || length > SoundConvertMaxBytes) return nullptr;
  size_t bytes = 0;
  uint8_t* data = StreamReadRange(&stream, 0, length, &bytes);
  if (data == nullptr) return nullptr;
  *size = static_cast<int>(bytes);
  return data;
}

// A converter over an image the entry owns.
int OpenEntryOverImage(StreamEntry& e, const SoundCreateParams& p, uint8_t* image, int size) {
  e.Image = image;
  e.ImageSize = size;
  void* memory = OpenMemoryStream(image, static_cast<size_t>(size));
  if (memory == nullptr) return -1;
  e.Source = StreamData{MemoryStreamFunctions, memory};
  return SetupConverter(&e.Converter, &e.Source, p.ConvertOption, p.VorbisBytes, p.AlternateVorbis);
}

// Fills a new entry from the source as the storage kind says. 0, or -1 with the entry
// released and the failure in the log.
int BuildEntry(StreamEntry& e, const SoundCreateParams& p, const StreamData* source, int storage) {
  e = StreamEntry{};
  e.Storage = storage;
  e.PlayEnd = -1;
  source->Functions.Seek(source->Handle, 0, 0);
  if (storage == StreamStorage_Decoded) {
    int size = 0;
    uint8_t* file = ReadWholeSource(source, &size);
    if (file == nullptr) return WriteLogLine("音声データの読み込みに失敗しました\n");
    StreamEntry decoder = {};
    WAVEFORMATEX format;
    void* pcm = nullptr;
    int bytes = 0;
    int converted = OpenEntryOverImage(decoder, p, file, size) == 0 &&
                    ConvertAllFast(&decoder.Converter, &format, &pcm, &bytes) == 0;
    ReleaseEntry(decoder);  // frees the file image too
    if (!converted) return WriteLogLine("音声データの変換に失敗しました\n");
    int imageSize = 0;
    uint8_t* image = BuildWaveImage(format, pcm, bytes, &imageSize);
    UM_FREE(pcm);
    if (image == nullptr) return WriteLogLine("仮WAVEファイルイメージ用のメモリ確保に失敗しました\n");
    if (OpenEntryOverImage(e, p, image, imageSize) != 0) {
      ReleaseEntry(e);
      return WriteLogLine("音声データのオープンに失敗しました\n");
    }
    return 0;
  }
  if (storage == StreamStorage_FileImage) {
    int size = 0;
    uint8_t* file = ReadWholeSource(source, &size);
    if (file == nullptr) return WriteLogLine("音声データの読み込みに失敗しました\n");
    if (OpenEntryOverImage(e, p, file, size) != 0) {
      ReleaseEntry(e);
      return WriteLogLine("音声データのオープンに失敗しました\n");
    }
    return 0;
  }
  e.Source = *source;
  if (SetupConverter(&e.Converter, &e.Source, p.ConvertOption, p.VorbisBytes, p.AlternateVorbis) != 0) {
    e.Source = StreamData{};  // the caller's source: not ours to close
    return WriteLogLine("音声データのオープンに失敗しました\n");
  }
  return 0;
}

int SameFormat(const WAVEFORMATEX& a, const WAVEFORMATEX& b) {
  return a.wFormatTag == b.wFormatTag && a.nChannels == b.nChannels && a.nSamplesPerSec == b.nSamplesPerSec &&
         a.nAvgBytesPerSec == b.nAvgBytesPerSec && a.nBlockAlign == b.nBlockAlign &&
         a.wBitsPerSample == b.wBitsPerSample && a.cbSize == b.cbSize;
}

void RecountTotalSamples(SoundHandleData* s) {
  int64_t total = 0;
  for (int i = 0; i < s->EntryCount; ++i) {
    int64_t bytes = EntryTotalBytes(s->Entries[i], s->Format.nBlockAlign);
    if (bytes < 0) {
      total = 0x7FFFFFFF;  // a renderer that does not know its length
      break;
    }
    total += bytes / s->Format.nBlockAlign;
  }
  s->TotalSamples = static_cast<int>(total > 0x7FFFFFFF ? 0x7FFFFFFF : total);
}

int IsStreamHeardLocked(SoundHandleData* s);

// Under the sound lock: checks that one more entry may be added. 0 or -1 (logged).
int CheckCanAdd(SoundHandleData* s) {
  if (s->EntryCount > 0 || s->BufferCount > 0 || s->PcmData != nullptr) {
    if (!s->IsStream) return WriteLogLine("ストリーム風サウンドではないサウンドデータが渡されました in AddSreamSound\n");
    if (IsStreamHeardLocked(s))
      return WriteLogLine("既に再生中のストリームサウンドデータにデータを追加しようとしました\n");
    if (s->EntryCount >= StreamEntryMax) return WriteLogLine("ストリーム風サウンドの制御データ領域がいっぱいです\n");
  }
  return 0;
}

// Under the sound lock: makes the entry the handle's next one; the first entry gives the
// handle its format and its ring (its own, or the union handle's). 0, or -1 with the entry
// released.
int AttachEntry(SoundHandleData* s, StreamEntry& e, const WAVEFORMATEX& format, int repeats, int unionHandle) {
  if (CheckCanAdd(s) != 0) {
    ReleaseEntry(e);
    return -1;
  }
  if (s->EntryCount > 0) {
    if (!SameFormat(s->Format, format)) {
      ReleaseEntry(e);
      return WriteLogLine("フォーマットの違う音声データは同時に使うことは出来ません\n");
    }
  } else {
    if (format.nBlockAlign == 0 || format.nAvgBytesPerSec == 0) {
      ReleaseEntry(e);
      return WriteLogLine("ストリーム風サウンドバッファの作成に失敗しました\n");
    }
    SoundHandleData* u = unionHandle != -1 && unionHandle != s->Header.Handle
                             ? LookupRecord<SoundHandleData>(unionHandle, HandleType::Sound)
                             : nullptr;
    if (u != nullptr && (!u->IsStream || u->UnionHandle != -1 || u->ReleasePending || u->BufferCount == 0 ||
                         !SameFormat(u->Format, format)))
      u = nullptr;
    int ringBytes = RoundUp(static_cast<int>(format.nAvgBytesPerSec), format.nBlockAlign);
    if (u == nullptr) {
      AudioVoiceFormat f = {format.nChannels, static_cast<int>(format.nSamplesPerSec), format.wBitsPerSample};
      AudioVoice* ring = AudioVoiceCreate(&f, ringBytes);
      if (ring == nullptr) {
        ReleaseEntry(e);
        return WriteLogLine("ストリーム風サウンドバッファの作成に失敗しました\n");
      }
      SoundBuffer& b = s->Buffers[0];
      b = SoundBuffer{};
      b.Exists = 1;
      b.Voice = ring;
      b.Format = format;
      b.Size = ringBytes;
      b.Frequency = -1;
      s->BufferCount = 1;
      s->UnionHandle = -1;
    } else {
      s->BufferCount = 0;
      s->UnionHandle = unionHandle;
      ++u->UnionUsers;
    }
    s->Format = format;
    s->RingSize = ringBytes;
    s->Frequency = static_cast<int>(format.nSamplesPerSec);
    s->IsStream = 1;
    s->UnionUsers = 0;
    s->UnionPlaying = -1;
    s->ReleasePending = 0;
    s->WritePosition = StreamNotPrimed;
    if (!s->InStreamList) {
      AddToHandleList(&Streams.Head, &s->StreamNode, s->Header.Handle, s);
      s->InStreamList = 1;
    }
  }
  s->Entries[s->EntryCount] = e;
  s->Entries[s->EntryCount].Repeats = static_cast<int8_t>(repeats < -1 ? -1 : repeats > 127 ? 127 : repeats);
  ++s->EntryCount;
  RecountTotalSamples(s);
  return 0;
}

// ---------------------------------------------------------------- The ring

// Under the sound lock: brings PlayedBytes (and the lead count) up to the play cursor.
void UpdatePlayedBytes(SoundHandleData* s, int cursor) {
  int advance = Wrap(cursor - s->LastCursor, s->RingSize);
  if (advance > 0 && s->LoopPending) {
    int toLoop = Wrap(s->LoopRingPosition - s->LastCursor, s->RingSize);
    if (toLoop <= advance) {
      s->PlayedBytes = s->LoopRestartBytes + (advance - toLoop);
      s->LoopPending = 0;
    } else {
      s->PlayedBytes += advance;
    }
  } else {
    s->PlayedBytes += advance;
  }
  s->RingPlayed += advance;
  s->LastCursor = cursor;
}

// The end of the entry list (not looping): the rest is silence from ringPosition on.
void MarkListEnd(SoundHandleData* s, int ringPosition) {
  s->ListEnded = 1;
  s->Draining = 1;
  s->EndRingPosition = ringPosition;
  s->EndCursor = RingCursor(s);
}

// The current entry gave no more data: the next repeat, loop, entry, or the end. 0 to go
// on decoding, -1 when the list has ended (draining).
int NextStreamData(SoundHandleData* s, int ringPosition) {
  ++s->RepeatDone;
  StreamEntry& e = s->Entries[s->CurrentEntry];
  int block = s->Format.nBlockAlign;
  if (e.Repeats == -1) {
    // One loop's played-length mark is kept at a time; a loop shorter than the sound
    // written ahead is decoded on without its own mark, so it never runs dry.
    if (!s->LoopPending) {
      s->LoopRestartBytes = e.LoopStart * block;
      s->LoopPending = 1;
      s->LoopRingPosition = ringPosition;
    }
    s->EntryBytes = e.LoopStart * block;
    EntrySeek(e, e.LoopStart);
    return 0;
  }
  if (s->RepeatDone > e.Repeats) {
    s->RepeatDone = 0;
    if (s->CurrentEntry + 1 < s->EntryCount) {
      ++s->CurrentEntry;
    } else if (s->PlayTypeOfStream == PlayType_Loop) {
      s->CurrentEntry = 0;
      if (!s->LoopPending) {
        s->LoopPending = 1;
        s->LoopRestartBytes = 0;
        s->LoopRingPosition = ringPosition;
      }
    } else {
      MarkListEnd(s, ringPosition);
      return -1;
    }
  }
  s->EntryBytes = 0;
  EntrySeek(s->Entries[s->CurrentEntry], 0);
  return 0;
}

// How many times in a row the entries may give nothing before the stream counts as empty:
// one full turn through every entry and repeat, and a little more.
int EmptyTurnLimit(SoundHandleData* s) {
  int turns = 2;
  for (int i = 0; i < s->EntryCount; ++i) turns += s->Entries[i].Repeats > 0 ? s->Entries[i].Repeats + 1 : 1;
  return turns;
}

// Fills n bytes of the ring at ringOffset with the entries' data, silence after the end.
void FillRegion(SoundHandleData* s, uint8_t* out, int n, int ringOffset) {
  int block = s->Format.nBlockAlign;
  int filled = 0;
  int emptyTurns = 0;
  while (filled < n) {
    if (s->Draining) {
      memset(out + filled, SilenceByte(s->Format), static_cast<size_t>(n - filled));
      break;
    }
    StreamEntry& e = s->Entries[s->CurrentEntry];
    int want = n - filled;
    if (e.PlayEnd >= 0) {
      int64_t left = static_cast<int64_t>(e.PlayEnd) * block - s->EntryBytes;
      if (left < want) want = left > 0 ? static_cast<int>(left) : 0;
    }
    int got = want > 0 ? EntryRead(e, out + filled, want) : 0;
    if (got > 0) {
      filled += got;
      s->EntryBytes += got;
      emptyTurns = 0;
      continue;
    }
    // A decoder that stops short of what its header promised: a damaged or cut source.
    int64_t total = EntryTotalBytes(e, block);
    if (want > 0 && !e.EndReported && total > 0 && s->EntryBytes < total) {
      e.EndReported = 1;
      WriteLogLine("ストリームサウンドの音声データが途中で終わっています\n");
    }
    int position = Wrap(ringOffset + filled, s->RingSize);
    if (++emptyTurns > EmptyTurnLimit(s)) {
      // Nothing comes from any entry: the stream ends rather than spinning.
      MarkListEnd(s, position);
      continue;
    }
    NextStreamData(s, position);
  }
}

// Under the sound lock: room for `bytes` of PCM on their way into a ring; null when it
// cannot be had.
uint8_t* StreamScratch(int bytes) {
  if (bytes > Streams.ScratchSize) {
    void* grown = UM_REALLOC(Streams.Scratch, static_cast<size_t>(bytes));
    if (grown == nullptr) return nullptr;
    Streams.Scratch = static_cast<uint8_t*>(grown);
    Streams.ScratchSize = bytes;
  }
  return Streams.Scratch;
}

// Under the sound lock: writes `bytes` at ring offset from the entries and moves the write
// position and the refill boundary on. 0, or -1 when the ring cannot take them.
// The PCM is made aside and copied in with the mixer kept out: the ring may be playing
// right where it is written (a loop end moved behind what was decoded, a cursor that has
// caught up with the refills).
int WriteRing(SoundHandleData* s, int offset, int bytes, int priming) {
  AudioVoice* ring = RingVoice(s);
  if (ring == nullptr || bytes <= 0 || bytes > s->RingSize || offset < 0 || offset >= s->RingSize) return -1;
  uint8_t* pcm = StreamScratch(bytes);
  if (pcm == nullptr) return -1;
  int wasDraining = s->Draining;
  FillRegion(s, pcm, bytes, offset);
  AudioVoiceWrite(ring, offset, pcm, bytes);
  s->WritePosition = priming ? bytes : Wrap(s->WritePosition + bytes, s->RingSize);
  s->RingWritten += bytes;
  if (!wasDraining && s->Draining) {
    // The data has just ended: at least an eighth of a second of silence must follow it
    // at once, before the worker's next pass can see the cursor pass the end.
    int eighth = RoundUp(static_cast<int>(s->Format.nAvgBytesPerSec) / 8, s->Format.nBlockAlign);
    int silent = Wrap(s->WritePosition - s->EndRingPosition, s->RingSize);
    uint8_t* quiet = silent < eighth ? StreamScratch(eighth - silent) : nullptr;
    if (quiet != nullptr) {
      memset(quiet, SilenceByte(s->Format), static_cast<size_t>(eighth - silent));
      AudioVoiceWrite(ring, s->WritePosition, quiet, eighth - silent);
      s->WritePosition = Wrap(s->WritePosition + eighth - silent, s->RingSize);
      s->RingWritten += eighth - silent;
    }
  }
  int threeQuarters = RoundUp(static_cast<int>(s->Format.nAvgBytesPerSec) * 3 / 4, s->Format.nBlockAlign);
  s->RefillBoundary = Wrap(s->WritePosition - threeQuarters, s->RingSize);
  return 0;
}

// Under the sound lock, while the ring plays: what lies ahead of the cursor is thrown away and
// written again from where decoding now stands.
int RewriteAheadOfCursor(SoundHandleData* s) {
  int block = s->Format.nBlockAlign;
  int cursor = RoundDown(RingCursor(s), block);
  s->LastCursor = cursor;
  s->WritePosition = cursor;
  s->RingWritten = s->RingPlayed;
  int bytes = RoundDown(static_cast<int>(static_cast<int64_t>(s->Format.nAvgBytesPerSec) * 192 / 512), block);
  return WriteRing(s, cursor, bytes, 0);
}

// Under the sound lock: back to the start of the entry list, the ring to be primed again.
void ResetToStart(SoundHandleData* s) {
  s->CurrentEntry = 0;
  s->EntryBytes = 0;
  s->RepeatDone = 0;
  s->PlayedBytes = 0;
  s->LoopPending = 0;
  s->ListEnded = 0;
  s->Draining = 0;
  s->Active = 0;
}

// Under the sound lock: decoding starts again from where playing has got to, the sound
// written ahead of it being thrown away. With one entry that position is known exactly;
// otherwise decoding goes on from where it was.
void RewindToPlayed(SoundHandleData* s) {
  if (HoldsRing(s)) UpdatePlayedBytes(s, RingCursor(s));
  if (s->EntryCount == 1 && !s->Draining) {
    int block = s->Format.nBlockAlign;
    s->EntryBytes = RoundDown(s->PlayedBytes > 0 ? s->PlayedBytes : 0, block);
    s->LoopPending = 0;
    EntrySeek(s->Entries[0], s->EntryBytes / block);
  }
}

// Under the sound lock: the handle's data goes into the ring. Another handle sharing the
// ring is stopped and will set up again from what it had played.
void ClaimRing(SoundHandleData* s) {
  SoundHandleData* owner = RingOwner(s);
  if (owner == nullptr || owner->UnionPlaying == s->Header.Handle) return;
  if (owner->UnionPlaying != -1) {
    SoundHandleData* other = LookupRecord<SoundHandleData>(owner->UnionPlaying, HandleType::Sound);
    if (other != nullptr && other->IsStream) {
      RewindToPlayed(other);
      other->Active = 0;
      other->Draining = 0;
      other->StartPending = 0;
    }
    AudioVoiceStop(RingVoice(s));
    ForgetHeldPlayState(owner, 0);
  }
  owner->UnionPlaying = s->Header.Handle;
}

// Under the sound lock.
int SetupStreamLocked(SoundHandleData* s) {
  if (!s->IsStream || s->EntryCount == 0) return -1;
  AudioVoice* ring = RingVoice(s);
  if (ring == nullptr) return -1;
  if (AudioVoiceIsPlaying(ring) == 1) return 0;
  if (s->Active && HoldsRing(s)) return 0;
  ClaimRing(s);
  AudioVoiceSetPosition(ring, 0);
  s->WritePosition = StreamNotPrimed;
  s->RefillBoundary = -1;
  s->LastCursor = 0;
  s->Draining = 0;
  s->RingWritten = 0;
  s->RingPlayed = 0;
  EntrySeek(s->Entries[s->CurrentEntry], s->EntryBytes / s->Format.nBlockAlign);
  s->Active = 1;
  RefillStream(s);
  return 0;
}

// Under the sound lock: the ring plays the handle's data now.
int IsStreamPlayingLocked(SoundHandleData* s) {
  AudioVoice* ring = RingVoice(s);
  if (ring == nullptr || !HoldsRing(s)) return 0;
  return AudioVoiceIsPlaying(ring) == 1;
}

// Under the sound lock: what the program is told: playing also while the engine holds the
// ring as playing (stopped by a window deactivation).
int IsStreamHeardLocked(SoundHandleData* s) {
  SoundHandleData* owner = RingOwner(s);
  if (owner != nullptr && HoldsRing(s)) {
    if (s->StartPending) return 1;
    if (owner->BufferStateKnown[0]) return owner->BufferPlaying[0] != 0;
  }
  return IsStreamPlayingLocked(s);
}

// Under the sound lock: whether the entry being played can be read now without waiting
// for a renderer's slow work (bytes: what a priming takes).
int EntryReady(SoundHandleData* s, int bytes) {
  StreamEntry& e = s->Entries[s->CurrentEntry];
  return e.Render == nullptr || e.Render->Ready == nullptr || e.Render->Ready(e.RenderContext, bytes);
}

int PrimingBytes(SoundHandleData* s) {
  int bytes = static_cast<int>(static_cast<int64_t>(s->Format.nAvgBytesPerSec) * 192 / 256);
  return RoundDown(bytes, s->Format.nBlockAlign);
}

// Under the sound lock: sets the stream up and plays its ring. 0 or -1.
int PlayRing(SoundHandleData* s) {
  SetupStreamLocked(s);
  SoundHandleData* owner = RingOwner(s);
  if (owner == nullptr || AudioVoicePlay(owner->Buffers[0].Voice, 1) != 0) return -1;
  owner->Buffers[0].Loop = 1;
  return 0;
}

int HaltStreamLocked(SoundHandleData* s) {
  AudioVoice* ring = RingVoice(s);
  if (ring == nullptr) return -1;
  if (!HoldsRing(s)) return 0;
  UpdatePlayedBytes(s, RingCursor(s));
  SoundHandleData* owner = RingOwner(s);
  ForgetHeldPlayState(owner, 0);
  s->StartPending = 0;
  int playing = AudioVoiceIsPlaying(ring);
  if (playing < 0) return -1;
  if (playing == 1) AudioVoiceStop(ring);
  return 0;
}

// Under the sound lock: checks a loop sample against the handle. 0 or -1.
int CheckLoopSample(SoundHandleData* s, int sample, const char* twoEntriesMessage) {
  if (s->EntryCount >= 2) return WriteLogLine(twoEntriesMessage);
  if (sample == -1) return 0;
  if (sample < 0 || sample >= s->TotalSamples) return -1;
  return 0;
}

// The sound's length in samples before it is turned into a stream.
int StaticTotalSamples(SoundHandleData* s) {
  return s->Format.nBlockAlign > 0 ? s->PcmSize / s->Format.nBlockAlign : 0;
}

}  // namespace

// ---------------------------------------------------------------- Shared helpers

uint8_t* BuildWaveImage(const WAVEFORMATEX& format, const void* pcm, int bytes, int* imageSize) {
  if (bytes < 0 || bytes > 0x7FFFFFFF - 46) return nullptr;
  uint8_t* image = static_cast<uint8_t*>(UM_ALLOC(static_cast<size_t>(bytes) + 46));
  if (image == nullptr) return nullptr;
  auto put32 = [&](int at, uint32_t v) {
    for (int i = 0; i < 4; ++i) image[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  auto put16 = [&](int at, uint32_t v) {
    image[at] = static_cast<uint8_t>(v);
    image[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  memcpy(image, "RIFF", 4);
  put32(4, static_cast<uint32_t>(bytes) + 38);
  memcpy(image + 8, "WAVEfmt ", 8);
  put32(16, 18);
  put16(20, 1);
  put16(22, format.nChannels);
  put32(24, format.nSamplesPerSec);
  put32(28, format.nSamplesPerSec * format.nBlockAlign);
  put16(32, format.nBlockAlign);
  put16(34, format.wBitsPerSample);
  put16(36, 0);
  memcpy(image + 38, "data", 4);
  put32(42, static_cast<uint32_t>(bytes));
  if (bytes > 0) memcpy(image + 46, pcm, static_cast<size_t>(bytes));
  *imageSize = bytes + 46;
  return image;
}

void RecordLead(SoundLeadStats* stats, int64_t leadBytes, int bytesPerSecond) {
  if (bytesPerSecond <= 0) return;
  ++stats->Measures;
  if (leadBytes < 0) ++stats->Underruns;
  int64_t us = leadBytes * 1000000 / bytesPerSecond;
  if (stats->MinLeadMicroseconds < 0 || us < stats->MinLeadMicroseconds)
    stats->MinLeadMicroseconds = static_cast<int>(us < 0 ? 0 : us);
}

SoundLeadStats GetStreamLeadStats() {
  UM_LOCK(&SoundLock);
  SoundLeadStats stats = StreamLead;
  UM_UNLOCK(&SoundLock);
  return stats;
}

SoundLeadStats GetPlayerLeadStats() {
  UM_LOCK(&SoftSoundLock);
  SoundLeadStats stats = PlayerLead;
  UM_UNLOCK(&SoftSoundLock);
  return stats;
}

SoundLeadStats* PlayerLeadStats() { return &PlayerLead; }

void ResetSoundLeadStats() {
  UM_LOCK(&SoundLock);
  StreamLead = SoundLeadStats{-1, 0, 0};
  UM_UNLOCK(&SoundLock);
  UM_LOCK(&SoftSoundLock);
  PlayerLead = SoundLeadStats{-1, 0, 0};
  UM_UNLOCK(&SoftSoundLock);
}

// ---------------------------------------------------------------- Adding data

int AddStreamData(const SoundCreateParams& params, const StreamData* source, int repeats, int handle, int storage,
                  int* ownsImage, int unionHandle) {
  if (ownsImage != nullptr) *ownsImage = 0;
  if (!SoundSystem.Running || source == nullptr) return -1;
  SoundHandleData* s = LookupRecord<SoundHandleData>(handle, HandleType::Sound);
  if (s == nullptr) return -1;
  UM_LOCK(&SoundLock);
  int refused = CheckCanAdd(s);
  UM_UNLOCK(&SoundLock);
  if (refused != 0) return -1;
  // Decoding a whole file takes a while: it happens outside the lock.
  StreamEntry e;
  if (BuildEntry(e, params, source, storage) != 0) return -1;
  UM_LOCK(&SoundLock);
  int result = AttachEntry(s, e, e.Converter.Format, repeats, unionHandle);
  UM_UNLOCK(&SoundLock);
  if (result == 0 && ownsImage != nullptr) *ownsImage = storage != StreamStorage_FromSource;
  return result;
}

int AddStreamFileWithParams(const SoundCreateParams& params, const char* path, int repeats, int handle, int storage,
                            int unionHandle) {
  DataFileId file = OpenDataFile(path);
  if (file == 0) return WriteLogFormatRaw("右記のＷＡＶファイルのロードに失敗しました：%s \n", path);
  StreamData source = {FileStreamFunctions, FileIdToStreamHandle(file)};
  if (AddStreamData(params, &source, repeats, handle, storage, nullptr, unionHandle) != 0) {
    CloseDataFile(file);
    return WriteLogFormatRaw("右記のＷＡＶファイルのセットアップに失敗しました：%s \n", path);
  }
  if (storage == StreamStorage_FromSource) {
    // The entry reads the file while playing and closes it when it goes.
    UM_LOCK(&SoundLock);
    SoundHandleData* s = LookupRecord<SoundHandleData>(handle, HandleType::Sound);
    if (s != nullptr) s->Entries[s->EntryCount - 1].SourceIsFile = 1;
    UM_UNLOCK(&SoundLock);
  } else {
    CloseDataFile(file);
  }
  return 0;
}

int AddStreamMemoryWithParams(const SoundCreateParams& params, const void* image, int size, int repeats, int handle,
                              int storage, int unionHandle) {
  if (image == nullptr || size <= 0) return WriteLogLine("ＷＡＶファイルのストリームイメージハンドルの作成に失敗しました \n");
  void* memory = OpenMemoryStream(image, static_cast<size_t>(size));
  if (memory == nullptr) return WriteLogLine("ＷＡＶファイルのストリームイメージハンドルの作成に失敗しました \n");
  StreamData source = {MemoryStreamFunctions, memory};
  // The caller's memory may go once this returns: reading it while playing means a copy.
  if (storage == StreamStorage_FromSource) storage = StreamStorage_FileImage;
  int result = AddStreamData(params, &source, repeats, handle, storage, nullptr, unionHandle);
  CloseMemoryStream(memory);
  if (result != 0) return WriteLogLine("ＷＡＶファイルのストリームイメージのセットアップに失敗しました \n");
  return 0;
}

int AddStreamRenderer(const WAVEFORMATEX& format, const SoundRenderFunctions* render, void* context, int repeats,
                      int handle) {
  if (render == nullptr || render->Render == nullptr) return -1;
  SoundHandleData* s = SoundSystem.Running ? LookupRecord<SoundHandleData>(handle, HandleType::Sound) : nullptr;
  if (s == nullptr || format.nBlockAlign == 0) {
    if (render->Close != nullptr) render->Close(context);
    return -1;
  }
  StreamEntry e = {};
  e.Storage = StreamStorage_Rendered;
  e.PlayEnd = -1;
  e.Render = render;
  e.RenderContext = context;
  UM_LOCK(&SoundLock);
  int result = AttachEntry(s, e, format, repeats, -1);
  UM_UNLOCK(&SoundLock);
  return result;
}

// ---------------------------------------------------------------- Playing

int SetupStreamSound(int handle) {
  SoundHandleData* s = LookupRecord<SoundHandleData>(handle, HandleType::Sound);
  if (s == nullptr) return -1;
  UM_LOCK(&SoundLock);
  int result = SetupStreamLocked(s);
  UM_UNLOCK(&SoundLock);
  return result;
}

int RefillStream(SoundHandleData* s) {
  if (!s->IsStream || !s->Active || s->EntryCount == 0 || !HoldsRing(s)) return -1;
  AudioVoice* ring = RingVoice(s);
  if (ring == nullptr) return -1;
  const int block = s->Format.nBlockAlign;
  const int rate = static_cast<int>(s->Format.nAvgBytesPerSec);
  int cursor = RingCursor(s);
  UpdatePlayedBytes(s, cursor);
  int playing = AudioVoiceIsPlaying(ring) == 1;
  if (playing) RecordLead(&StreamLead, s->RingWritten - s->RingPlayed, rate);
  if (s->Draining) {
    if (!InSpan(cursor, s->EndCursor, s->EndRingPosition)) {
      // The cursor has passed the end of the data: stopped, back at the start.
      AudioVoiceStop(ring);
      s->Draining = 0;
      s->EntryBytes = 0;
      s->PlayedBytes = 0;
      s->LoopPending = 0;
      s->RepeatDone = 0;
      s->CurrentEntry = 0;
      s->Active = 0;
      return 0;
    }
    if (!InSpan(cursor, s->RefillBoundary, s->WritePosition)) return -1;
    return WriteRing(s, s->WritePosition, RoundUp(rate / 8, block), 0);
  }
  if (playing) {
    if (!InSpan(cursor, s->RefillBoundary, s->WritePosition)) return -1;
    int ahead = Wrap(s->WritePosition - cursor, s->RingSize);
    int r = static_cast<int>(static_cast<int64_t>(ahead) * 512 / rate);
    int bytes = r > 191 ? RoundUp(rate / 8, block) : RoundDown(static_cast<int>(static_cast<int64_t>(rate) * (192 - r) / 512), block);
    if (bytes <= 0) return -1;
    return WriteRing(s, s->WritePosition, bytes, 0);
  }
  if (s->WritePosition != StreamNotPrimed) return 0;
  return WriteRing(s, 0, PrimingBytes(s), 1);
}

int StartStream(int handle, int playType, int topPositionFlag) {
  SoundHandleData* s = LookupSound(handle);
  if (s == nullptr) return -1;
  UM_LOCK(&SoundLock);
  SoundHandleData* owner = RingOwner(s);
  AudioVoice* ring = RingVoice(s);
  if (owner == nullptr || ring == nullptr || s->EntryCount == 0 ||
      (!topPositionFlag && IsStreamHeardLocked(s))) {
    UM_UNLOCK(&SoundLock);
    return -1;
  }
  ClaimRing(s);
  HaltStreamLocked(s);
  int wasLoop = s->PlayTypeOfStream == PlayType_Loop, willLoop = playType == PlayType_Loop;
  int played = s->PlayedBytes != 0 || s->ListEnded || s->Draining || s->CurrentEntry != 0 || s->RepeatDone != 0 ||
               s->LoopPending || (!s->Active && s->EntryBytes != 0);
  if ((s->ListEnded && wasLoop != willLoop) || (topPositionFlag && played)) ResetToStart(s);
  s->PlayTypeOfStream = playType;
  ApplyVoiceSettings(s, owner->Buffers[0]);
  if (!EntryReady(s, PrimingBytes(s))) {
    // Its renderer is still at work: the worker starts it once it is ready.
    s->StartPending = 1;
  } else if (PlayRing(s) != 0) {
    UM_UNLOCK(&SoundLock);
    return -1;
  }
  UM_UNLOCK(&SoundLock);
  WakeSoundWorker();
  if (playType == PlayType_Normal) WaitForSoundEnd(handle);
  return 0;
}

int HaltStream(SoundHandleData* s) {
  UM_LOCK(&SoundLock);
  int result = HaltStreamLocked(s);
  UM_UNLOCK(&SoundLock);
  return result;
}

int IsStreamPlaying(SoundHandleData* s) {
  UM_LOCK(&SoundLock);
  int playing = IsStreamHeardLocked(s);
  UM_UNLOCK(&SoundLock);
  return playing;
}

int GetStreamPlayedBytes(SoundHandleData* s) {
  UM_LOCK(&SoundLock);
  int played = -1;
  if (s->IsStream && HoldsRing(s)) {
    if (s->Active) UpdatePlayedBytes(s, RingCursor(s));
    played = s->PlayedBytes;
  }
  UM_UNLOCK(&SoundLock);
  return played;
}

AudioVoice* StreamVoiceFor(SoundHandleData* s) { return HoldsRing(s) ? RingVoice(s) : nullptr; }

void RefillPlayingStreams() {
  int paused = SoundsPausedByWindow();
  for (HandleListNode* n = Streams.Head.Next; n != nullptr && n->Next != nullptr; n = n->Next) {
    SoundHandleData* s = static_cast<SoundHandleData*>(n->Record);
    if (s->StartPending) {
      // A stream waiting for its renderer starts once it is ready, unless the window is away.
      if (!paused && HoldsRing(s) && EntryReady(s, PrimingBytes(s))) {
        s->StartPending = 0;
        PlayRing(s);
      }
    } else if (s->Active && IsStreamPlayingLocked(s)) {
      RefillStream(s);
    }
  }
}

int AnyStreamPlaying() {
  for (HandleListNode* n = Streams.Head.Next; n != nullptr && n->Next != nullptr; n = n->Next) {
    SoundHandleData* s = static_cast<SoundHandleData*>(n->Record);
    if (s->StartPending || (s->Active && IsStreamPlayingLocked(s))) return 1;
  }
  return 0;
}

void ResetStreamList() {
  InitHandleList(&Streams.Head, &Streams.Tail);
  if (Streams.Scratch != nullptr) UM_FREE(Streams.Scratch);
  Streams.Scratch = nullptr;
  Streams.ScratchSize = 0;
}

// ---------------------------------------------------------------- Release

int ReleaseStreamRecord(SoundHandleData* s) {
  int releaseOwner = -1;
  UM_LOCK(&SoundLock);
  SoundHandleData* owner = RingOwner(s);
  if (owner != nullptr && owner->UnionPlaying == s->Header.Handle) {
    AudioVoiceStop(RingVoice(s));
    ForgetHeldPlayState(owner, 0);  // a ring paused with the window must not play on
    owner->UnionPlaying = -1;
  }
  s->Active = 0;
  for (int i = 0; i < s->EntryCount; ++i) ReleaseEntry(s->Entries[i]);
  s->EntryCount = 0;
  if (s->InStreamList) {
    RemoveFromHandleList(&s->StreamNode);
    s->InStreamList = 0;
  }
  if (s->UnionUsers > 0) {
    // Others still play through this ring: the record stays until the last of them goes.
    s->ReleasePending = 1;
    UM_UNLOCK(&SoundLock);
    return 1;
  }
  if (s->UnionHandle != -1 && owner != nullptr) {
    if (--owner->UnionUsers <= 0 && owner->ReleasePending) releaseOwner = owner->Header.Handle;
  }
  for (int i = 0; i < s->BufferCount; ++i) {
    if (s->Buffers[i].Voice != nullptr) AudioVoiceRelease(s->Buffers[i].Voice);
    s->Buffers[i] = SoundBuffer{};
  }
  s->BufferCount = 0;
  UM_UNLOCK(&SoundLock);
  if (releaseOwner != -1) ReleaseHandle(releaseOwner);
  return 0;
}

// ---------------------------------------------------------------- Static to stream, loops

int MakeStreamFromStatic(int handle) {
  SoundHandleData* s = LookupSound(handle);
  if (s == nullptr) return -1;
  if (s->IsStream) return 0;
  if (s->PcmData == nullptr) return -1;
  int imageSize = 0;
  uint8_t* image = BuildWaveImage(s->Format, s->PcmData, s->PcmSize, &imageSize);
  if (image == nullptr) return WriteLogLine("仮WAVEファイルイメージ用のメモリ確保に失敗しました\n");
  int volumes[SoundChannelVolumes];
  memcpy(volumes, s->ChannelVolumes, sizeof(volumes));
  int pan = s->Pan, frequency = s->Frequency;
  int frequencyIsOwn = s->Frequency == static_cast<int>(s->Format.nSamplesPerSec);
  ReleaseHandle(handle);
  int again = CreateHandle(HandleType::Sound, handle);
  SoundHandleData* t = again == handle ? LookupRecord<SoundHandleData>(again, HandleType::Sound) : nullptr;
  StreamEntry e = {};
  e.Storage = StreamStorage_Decoded;
  e.PlayEnd = -1;
  const SoundCreateParams& p = CurrentSoundParams();
  int result = -1;
  if (t != nullptr && OpenEntryOverImage(e, p, image, imageSize) == 0) {
    UM_LOCK(&SoundLock);
    result = AttachEntry(t, e, e.Converter.Format, 0, -1);
    UM_UNLOCK(&SoundLock);
  } else if (t != nullptr) {
    ReleaseEntry(e);  // frees the image
  } else {
    UM_FREE(image);
  }
  if (result != 0) {
    if (again >= 0) ReleaseHandle(again);
    return WriteLogLine("ストリームサウンドハンドルの作成に失敗しました\n");
  }
  memcpy(t->ChannelVolumes, volumes, sizeof(volumes));
  t->Pan = pan;
  t->Frequency = frequencyIsOwn ? static_cast<int>(t->Format.nSamplesPerSec) : frequency;
  return 0;
}

// The stream a loop setting applies to: a static sound becomes a stream first, unless the
// sample lies past its end. Null when the setting is refused.
static SoundHandleData* StreamForLoopSetting(int handle, int sample) {
  SoundHandleData* s = LookupSound(handle);
  if (s == nullptr || sample < -1) return nullptr;
  if (s->IsStream) return s;
  if (sample >= StaticTotalSamples(s) || MakeStreamFromStatic(handle) != 0) return nullptr;
  return LookupSound(handle);
}

int SetLoopPoint(int sample, int handle) {
  SoundHandleData* s = StreamForLoopSetting(handle, sample);
  if (s == nullptr) return -1;
  UM_LOCK(&SoundLock);
  int result = CheckLoopSample(
      s, sample, "二つ以上の音声ファイルから作成されたサウンドハンドルにループポイントを指定する事は出来ません\n");
  StreamEntry& e = s->Entries[0];
  // The loop must start before its end.
  if (result == 0 && sample != -1 && e.PlayEnd >= 0 && sample >= e.PlayEnd) result = -1;
  if (result == 0) {
    e.Repeats = static_cast<int8_t>(sample == -1 ? 0 : -1);
    e.LoopStart = sample == -1 ? 0 : sample;
  }
  UM_UNLOCK(&SoundLock);
  return result;
}

int SetLoopEnd(int sample, int handle) {
  SoundHandleData* s = StreamForLoopSetting(handle, sample);
  if (s == nullptr) return -1;
  UM_LOCK(&SoundLock);
  int result = CheckLoopSample(
      s, sample, "二つ以上の音声ファイルから作成されたサウンドハンドルにループ開始位置を指定する事は出来ません\n");
  StreamEntry& e = s->Entries[0];
  if (result == 0 && sample != -1 && e.Repeats == -1 && sample <= e.LoopStart) result = -1;
  if (result == 0) {
    e.PlayEnd = sample;
    int block = s->Format.nBlockAlign;
    if (sample != -1 && s->Active && HoldsRing(s) && s->CurrentEntry == 0 &&
        static_cast<int64_t>(s->EntryBytes) > static_cast<int64_t>(sample) * block) {
      // Decoded past the new end already: what lies ahead of the cursor is decoded again.
      AudioVoice* ring = RingVoice(s);
      RewindToPlayed(s);
      s->Draining = 0;
      s->ListEnded = 0;
      if (AudioVoiceIsPlaying(ring) == 1) {
        RewriteAheadOfCursor(s);
      } else {
        s->Active = 0;
      }
    }
  }
  UM_UNLOCK(&SoundLock);
  return result;
}

// ---------------------------------------------------------------- Play position

int GetStreamPosition(SoundHandleData* s) {
  UM_LOCK_SCOPE(&SoundLock);
  if (!s->IsStream || s->EntryCount == 0 || s->Format.nBlockAlign == 0) return -1;
  if (s->Active && HoldsRing(s)) UpdatePlayedBytes(s, RingCursor(s));
  int64_t sample = s->PlayedBytes / s->Format.nBlockAlign;
  int64_t total = s->TotalSamples;
  if (total <= 0 || sample < total) return static_cast<int>(sample);
  // The silence after the end, or an entry heard again (PlayedBytes counts repeats on).
  return static_cast<int>(s->ListEnded ? total : sample % total);
}

int SeekStream(SoundHandleData* s, int sample) {
  UM_LOCK_SCOPE(&SoundLock);
  const int block = s->Format.nBlockAlign;
  if (!s->IsStream || s->EntryCount == 0 || block == 0 || sample < 0 || sample >= s->TotalSamples) return -1;
  // The entry that holds the sample.
  int entry = 0;
  int64_t within = sample;
  for (; entry + 1 < s->EntryCount; ++entry) {
    int64_t frames = EntryTotalBytes(s->Entries[entry], block) / block;
    if (frames < 0 || within < frames) break;
    within -= frames;
  }
  if (EntrySeek(s->Entries[entry], static_cast<int>(within)) != 0) return -1;
  s->CurrentEntry = entry;
  s->RepeatDone = 0;
  s->EntryBytes = static_cast<int>(within * block);
  s->PlayedBytes = static_cast<int>(static_cast<int64_t>(sample) * block);
  s->LoopPending = 0;
  s->ListEnded = 0;
  s->Draining = 0;
  if (!s->Active || !HoldsRing(s)) return 0;
  AudioVoice* ring = RingVoice(s);
  if (AudioVoiceIsPlaying(ring) != 1) {
    s->Active = 0;  // the next start primes the ring from here
    return 0;
  }
  return RewriteAheadOfCursor(s);
}

// ---------------------------------------------------------------- Public stream calls

int AddStreamFile(const char* fileName, int repeats, int handle, int storage, int unionHandle) {
  if (!SoundSystem.Running || fileName == nullptr || LookupSound(handle) == nullptr) return -1;
  if (storage != StreamStorage_Decoded && storage != StreamStorage_FileImage && storage != StreamStorage_FromSource)
    return -1;
  char path[1024];
  if (MakeFullPath(fileName, path, sizeof(path)) != 0)
    return WriteLogFormatRaw("右記のＷＡＶファイルのロードに失敗しました：%s \n", fileName);
  return AddStreamFileWithParams(CurrentSoundParams(), path, repeats, handle, storage, unionHandle);
}

int AddStreamMemory(const void* image, int size, int repeats, int handle, int storage, int unionHandle) {
  if (!SoundSystem.Running || LookupSound(handle) == nullptr) return -1;
  if (storage != StreamStorage_Decoded && storage != StreamStorage_FileImage && storage != StreamStorage_FromSource)
    return -1;
  return AddStreamMemoryWithParams(CurrentSoundParams(), image, size, repeats, handle, storage, unionHandle);
}
