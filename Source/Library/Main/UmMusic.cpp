// ----------------------------------------------------------------------------
// UmMusic - MIDI music: Music handles, starting, halting and watching the one music that
// plays, its volumes and play time, and the direct-play slot.
//
// A start checks the handle's file (UmMidiFile) and, when it is MIDI, plays the clean copy
// through a new stream voice whose renderer asks the synthesizer for frames; the voice goes
// when the music is halted or found finished. Data that are not a MIDI file the player can
// take are played in the slot as a stream sound instead. Looping is the stream's own loop:
// at the end of the file the renderer starts the file again, and the played position (the
// play time) goes back to 0 when that point is heard.
// Everything here runs on the main thread, except a background load's reading and copy and
// the rendering: the sound worker renders the music ahead of its voice outside the sound
// lock, and the voice's refills take what it has rendered.
// Depends on: UmSound, UmMidiFile, UmHandle, UmFile, UmASyncLoad, UmWindow, UmLog,
// UmMemory, UmRingBuffer, PlatformMidi.
// ----------------------------------------------------------------------------
#include "UmMusic.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../Ulmox.h"
#include "PlatformMidi.h"
#include "UmASyncLoad.h"
#include "UmFile.h"
#include "UmLog.h"
#include "UmMemory.h"
#include "UmMidiFile.h"
#include "UmRingBuffer.h"
#include "UmSound.h"
#include "UmWindow.h"

namespace {

constexpr int MusicHandleLimit = 256;
// The environment variable that names a sound font when the program names none.
constexpr const char* SoundFontVariable = "ULMOX_SOUNDFONT";

struct MusicSystemState {
  int Registered;
  int CurrentMusic;  // the handle last started, -1 for none
  int Voice;         // the Sound handle the current music plays through, -1 for none
  int Loop;          // the last start asked for a loop
  int Slot;          // the handle of the direct-play operations, 0 for none
  int SlotIsSound;   // the slot holds a Sound handle rather than a Music handle
  int OutputHundredths;  // the music's volume on its voice, -10000..0
  const MidiSynthFunctions* Synth;  // null: the platform's
  int SynthOpen;
  int SynthFailed;   // the last attempt failed: not tried again until the sound font changes
  char SoundFont[1024];  // the program's choice, empty for none
  char ResolvedFont[1024];
};
MusicSystemState Music = {0, -1, -1, 0, 0, 0, 0, nullptr, 0, 0, {}, {}};

// What a voice plays: the synthesizer renders the file ahead into a queue of frames on the
// sound worker, outside the sound lock (its first block alone may take seconds, with many
// notes at the start), and the voice's refills take from that queue. A start therefore
// returns at once and the voice begins once a refill's worth has been rendered.
// A play of the file lasts EndFrames, its last tick in time (the synthesizer's player would
// go on for seconds); a loop renders the next play right behind it, and without a loop the
// notes ring out for up to two seconds, until nothing sounds.
struct MusicRender {
  // Fixed when it is made.
  uint8_t* File;  // the clean copy of the file, freed with the renderer
  int Size;
  int64_t EndFrames;
  int Loop;
  // Under the music lock: the queue, and where the voice's reading stands.
  ByteRing Queue;  // stereo 16-bit frames, QueueCapacity of them at most
  int QueueCapacity;
  int Rendered;      // everything there is has been rendered (or the synthesizer failed)
  int Closed;        // the voice has let go while the worker was rendering for it
  int Generation;    // a start from the beginning asked for part way through
  int64_t TakenInPass;  // frames of the current play the voice has taken
  // The worker's own, while it renders for this one.
  int64_t PassFrames;
  int64_t TailFrames;
  int Passes;
  int GenerationRendered;
};

// The renderer the worker renders for, under the music lock. The synthesizer is the
// worker's alone while it renders (the synthesizer lock); the main thread only makes and
// releases it under that lock.
struct MusicAheadState {
  MusicRender* Current;  // the music that plays, null for none
  MusicRender* For;      // the one the synthesizer was started for
  int Busy;              // the worker renders outside the music lock
  int16_t Scratch[4096 * 2];
};
MusicAheadState Ahead;
TracedLock MusicLock;
TracedLock SynthLock;

constexpr int MusicTailSeconds = 2;
// A rendered run whose samples all stay within this is silence.
constexpr int MusicSilenceLevel = 4;
// Music rendered ahead of its voice at most, in tenths of a second: a refill's priming
// (three quarters of a second) and more.
constexpr int MusicAheadTenths = 15;

const MidiSynthFunctions* Synth() { return Music.Synth != nullptr ? Music.Synth : PlatformMidiSynth(); }

MusicHandleData* LookupMusic(int handle) { return LookupReadyRecord<MusicHandleData>(handle, HandleType::Music); }

void WaitIfInactive() {
  if (ShouldWaitWhileInactive()) WaitWhileInactive();
}

// ---------------------------------------------------------------- The renderer

int IsSilent(const int16_t* pcm, int frames) {
  for (int i = 0; i < 2 * frames; ++i)
    if (pcm[i] > MusicSilenceLevel || pcm[i] < -MusicSilenceLevel) return 0;
  return 1;
}

void FreeMusicRender(MusicRender* r) {
  ByteRingFree(&r->Queue);
  UM_FREE(r->File);
  UM_FREE(r);
}

// Under the music lock: the frames in the queue.
int QueuedFrames(MusicRender* r) { return ByteRingLength(&r->Queue) / 4; }

// The voice's refill (under the sound lock): what the worker has rendered. A play of a loop
// ends at its length (the stream then seeks to 0 for the next one); otherwise the music
// ends once everything rendered has been taken. When the worker has fallen behind, silence
// keeps the voice going until it catches up.
int RenderMusic(void* context, void* out, int bytes) {
  MusicRender* r = static_cast<MusicRender*>(context);
  int frames = bytes / 4;
  int16_t* pcm = static_cast<int16_t*>(out);
  UM_LOCK(&MusicLock);
  int want = frames;
  if (r->Loop && r->EndFrames - r->TakenInPass < want) want = static_cast<int>(r->EndFrames - r->TakenInPass);
  int queued = QueuedFrames(r);
  int taken = want <= 0 ? 0 : want < queued ? want : queued;
  ByteRingTake(&r->Queue, pcm, taken * 4, 0);
  r->TakenInPass += taken;
  int ended = r->Rendered && taken == queued;
  UM_UNLOCK(&MusicLock);
  if (taken > 0 || want == 0 || ended) return taken * 4;
  memset(pcm, 0, sizeof(int16_t) * 2 * static_cast<size_t>(want));
  return want * 4;
}

// Back to the start is the next play of a loop, or nothing at the very start; part way
// through, the worker starts the file again. Any other place carries on where it is (a
// music never resumes part way).
int SeekMusic(void* context, int sample) {
  MusicRender* r = static_cast<MusicRender*>(context);
  if (sample != 0) return 0;
  UM_LOCK(&MusicLock);
  if (r->Loop && r->TakenInPass >= r->EndFrames) {
    r->TakenInPass = 0;
  } else if (r->TakenInPass > 0) {
    r->TakenInPass = 0;
    ByteRingCommitRead(&r->Queue, ByteRingLength(&r->Queue));
    r->Rendered = 0;
    ++r->Generation;
  }
  UM_UNLOCK(&MusicLock);
  return 0;
}

// Whether the voice may start: a priming's worth is rendered, or all there is.
int MusicReady(void* context, int bytes) {
  MusicRender* r = static_cast<MusicRender*>(context);
  UM_LOCK(&MusicLock);
  int queued = QueuedFrames(r);
  int ready = r->Rendered || static_cast<int64_t>(queued) * 4 >= bytes || queued == r->QueueCapacity;
  UM_UNLOCK(&MusicLock);
  return ready;
}

// The voice lets go: freed now, or by the worker once it has done rendering for it.
void CloseMusicRender(void* context) {
  MusicRender* r = static_cast<MusicRender*>(context);
  UM_LOCK(&MusicLock);
  if (Ahead.Current == r) Ahead.Current = nullptr;
  int keep = Ahead.Busy && Ahead.For == r;
  if (keep) r->Closed = 1;
  else if (Ahead.For == r) Ahead.For = nullptr;
  UM_UNLOCK(&MusicLock);
  if (!keep) FreeMusicRender(r);
}

const SoundRenderFunctions MusicRenderFunctions = {RenderMusic, SeekMusic, nullptr, CloseMusicRender, MusicReady};

// Holding the synthesizer lock: renders one run of at most `most` frames for r into the
// scratch; the frames made, with *last set once r has everything there is.
int RenderRun(MusicRender* r, int most, int* last) {
  int16_t* pcm = Ahead.Scratch;
  int room = static_cast<int>(sizeof(Ahead.Scratch) / sizeof(Ahead.Scratch[0]) / 2);
  if (most > room) most = room;
  *last = 0;
  for (;;) {
    if (r->PassFrames < r->EndFrames) {
      int64_t left = r->EndFrames - r->PassFrames;
      int made = Synth()->Render(pcm, left < most ? static_cast<int>(left) : most);
      r->PassFrames += made;
      *last = made <= 0;  // nothing from a synthesizer that should play: the end
      return made > 0 ? made : 0;
    }
    if (!r->Loop) break;
    // The next play right behind this one.
    r->PassFrames = 0;
    ++r->Passes;
    if (Synth()->Start(r->File, r->Size, 1) != 0) {
      *last = 1;
      return 0;
    }
  }
  int64_t left = static_cast<int64_t>(MusicTailSeconds) * AudioOutputRate() - r->TailFrames;
  int made = left > 0 ? Synth()->Render(pcm, left < most ? static_cast<int>(left) : most) : 0;
  if (made < 0) made = 0;
  r->TailFrames += made;
  *last = made == 0 || (Synth()->Sounding() == 0 && IsSilent(pcm, made));
  return made;
}

// The worker's share, outside the sound lock: renders the music that plays ahead of its
// voice, as far as its queue has room. A music that no longer plays has its synthesizer
// silenced, and a renderer let go of while the worker rendered for it is freed here.
void RenderMusicAhead() {
  UM_LOCK(&SynthLock);
  UM_LOCK(&MusicLock);
  if (Ahead.For != nullptr && Ahead.For != Ahead.Current) {
    if (Ahead.For->Closed) FreeMusicRender(Ahead.For);
    Ahead.For = nullptr;
    Synth()->Stop();
  }
  MusicRender* r = Ahead.Current;
  int generation = r != nullptr ? r->Generation : 0;
  int fresh = r != nullptr && (Ahead.For != r || r->GenerationRendered != generation);
  int work = r != nullptr && (fresh || (!r->Rendered && QueuedFrames(r) < r->QueueCapacity));
  if (work) {
    Ahead.For = r;
    Ahead.Busy = 1;
  }
  UM_UNLOCK(&MusicLock);
  if (work) {
    int last = 0;
    if (fresh) {
      r->PassFrames = r->TailFrames = 0;
      r->Passes = 1;
      r->GenerationRendered = generation;
      last = Synth()->Start(r->File, r->Size, 0) != 0;  // nothing to play
    }
    while (!last) {
      UM_LOCK(&MusicLock);
      int room = r->Closed || r->Generation != generation ? 0 : r->QueueCapacity - QueuedFrames(r);
      UM_UNLOCK(&MusicLock);
      if (room <= 0) break;
      int made = RenderRun(r, room, &last);
      UM_LOCK(&MusicLock);
      if (!r->Closed && r->Generation == generation && made > 0) ByteRingPut(&r->Queue, Ahead.Scratch, made * 4);
      UM_UNLOCK(&MusicLock);
    }
    UM_LOCK(&MusicLock);
    if (last && !r->Closed && r->Generation == generation) r->Rendered = 1;
    Ahead.Busy = 0;
    if (r->Closed) {
      FreeMusicRender(r);
      Ahead.For = nullptr;
      Synth()->Stop();
    }
    UM_UNLOCK(&MusicLock);
  }
  UM_UNLOCK(&SynthLock);
}

// ---------------------------------------------------------------- The synthesizer

const char* ResolveSoundFont() {
  const char* chosen = Music.SoundFont;
  if (chosen[0] == '\0') chosen = getenv(SoundFontVariable);
  if (chosen == nullptr || chosen[0] == '\0') chosen = PlatformDefaultSoundFont();
  StrCopyN(Music.ResolvedFont, chosen, static_cast<int>(sizeof(Music.ResolvedFont)) - 1);
  return Music.ResolvedFont;
}

int OpenSynth() {
  if (Music.SynthOpen) return 0;
  if (Music.SynthFailed) return -1;
  const char* font = ResolveSoundFont();
  char reason[300] = "";
  UM_LOCK(&SynthLock);
  int opened = Synth()->Open(AudioOutputRate(), font, reason, sizeof(reason));
  UM_UNLOCK(&SynthLock);
  if (opened != 0) {
    Music.SynthFailed = 1;
    return WriteLogFormatRaw("ＭＩＤＩ音源の初期化に失敗しました　サウンドフォント：%s　理由：%s\n", font, reason);
  }
  Music.SynthOpen = 1;
  WriteLogFormatRaw("ＭＩＤＩ音源を初期化しました　サウンドフォント：%s\n", font);
  return 0;
}

// Only while no music plays; waits for the worker to finish what it renders.
void CloseSynth() {
  UM_LOCK(&SynthLock);
  UM_LOCK(&MusicLock);
  if (Ahead.For != nullptr && Ahead.For->Closed) FreeMusicRender(Ahead.For);
  Ahead.For = nullptr;
  UM_UNLOCK(&MusicLock);
  if (Music.SynthOpen) Synth()->Close();
  UM_UNLOCK(&SynthLock);
  Music.SynthOpen = 0;
}

// ---------------------------------------------------------------- The voice

void ReleaseVoice() {
  int voice = Music.Voice;
  Music.Voice = -1;
  if (voice != -1) ReleaseHandle(voice);  // stops it; the worker then silences the synthesizer
}

// Whether the current music still plays (a voice paused with the window counts); notices
// the end, and lets the voice go then.
int CurrentMusicPlays(MusicHandleData* m) {
  if (!m->Playing || m->Header.Handle != Music.CurrentMusic) return 0;
  SoundHandleData* s = Music.Voice != -1 ? LookupRecord<SoundHandleData>(Music.Voice, HandleType::Sound) : nullptr;
  if (s != nullptr) {
    if (IsSoundPlaying(Music.Voice) == 1) {
      m->Started = 1;
      return 1;
    }
    if (s->BufferCount > 0 && s->Buffers[0].ResumeOnActivation) return 1;
  }
  m->Playing = 0;
  m->Started = 0;
  ReleaseVoice();
  return 0;
}

// Starts the clean copy in a new voice; 0 or -1 (logged).
int PlayThroughVoice(uint8_t* clean, int cleanSize, const MidiFileFacts& facts, int playType) {
  int64_t rate = AudioOutputRate();
  MusicRender* r = static_cast<MusicRender*>(UM_CALLOC(sizeof(MusicRender)));
  int capacity = static_cast<int>(rate * MusicAheadTenths / 10);
  void* queue = r != nullptr ? UM_ALLOC(4 * static_cast<size_t>(capacity)) : nullptr;
  if (queue == nullptr) {
    if (r != nullptr) UM_FREE(r);
    UM_FREE(clean);
    return WriteLogLine("ＭＩＤＩ演奏に失敗しました\n");
  }
  r->File = clean;
  r->Size = cleanSize;
  r->Queue = {static_cast<unsigned char*>(queue), 0, 0, 0, 4 * capacity};  // full at QueueCapacity: never grows
  r->QueueCapacity = capacity;
  r->EndFrames = (static_cast<__int128>(facts.Microseconds) * rate + 999999) / 1000000;
  r->Loop = playType == PlayType_Loop;
  if (r->Loop) {
    // Each pass starts a new player that reads the file again: passes of (almost) no length
    // would do little else.
    int64_t least = facts.Events > rate / 10 ? facts.Events : rate / 10;
    if (r->EndFrames < least) r->EndFrames = least;
  }
  int voice = CreateSoundHandle();
  if (voice < 0) {
    CloseMusicRender(r);
    return WriteLogLine("ＭＩＤＩ演奏に失敗しました\n");
  }
  WAVEFORMATEX format = {};
  format.wFormatTag = 1;
  format.nChannels = 2;
  format.nSamplesPerSec = static_cast<uint32_t>(AudioOutputRate());
  format.wBitsPerSample = 16;
  format.nBlockAlign = 4;
  format.nAvgBytesPerSec = format.nSamplesPerSec * 4;
  // The renderer belongs to the voice from here, also when this fails.
  if (AddStreamRenderer(format, &MusicRenderFunctions, r, 0, voice) != 0) {
    ReleaseHandle(voice);
    return WriteLogLine("ＭＩＤＩ演奏に失敗しました\n");
  }
  Music.Voice = voice;
  SetSoundVolumeHundredths(Music.OutputHundredths + 10000, voice);
  // The worker renders it from here on; the voice starts once a refill's worth is there.
  UM_LOCK(&MusicLock);
  Ahead.Current = r;
  UM_UNLOCK(&MusicLock);
  if (StartSound(voice, playType == PlayType_Loop ? PlayType_Loop : PlayType_Back, 1) != 0) {
    ReleaseVoice();
    return WriteLogLine("ＭＩＤＩ演奏に失敗しました\n");
  }
  return 0;
}

// ---------------------------------------------------------------- The slot

void EmptySlot() {
  Music.Slot = 0;
  Music.SlotIsSound = 0;
}

// Releases what the slot holds (its delete callback stops it) and empties it.
void ReleaseSlot() {
  int slot = Music.Slot;
  EmptySlot();
  if (slot != 0) ReleaseHandle(slot);
}

// Data the player cannot take, played in the slot as a stream sound over a copy of them.
int PlayDataAsSound(MusicHandleData* m, int playType) {
  int sound = CreateSoundHandle();
  SoundCreateParams params = CurrentSoundParams();
  params.DataType = 2;
  int loaded = sound >= 0 && AddStreamMemoryWithParams(params, m->MidiData, m->MidiSize, 0, sound,
                                                       StreamStorage_FileImage, -1) == 0 &&
               SetupStreamSound(sound) == 0;
  if (!loaded) {
    if (sound >= 0) ReleaseHandle(sound);
    ReleaseSlot();
    return -1;
  }
  SetSoundVolume(m->Volume, sound);
  // The slot's earlier handle may be m itself: m is not touched after this.
  int previous = Music.Slot;
  Music.Slot = sound;
  Music.SlotIsSound = 1;
  if (previous != 0) ReleaseHandle(previous);
  StartSound(sound, playType, 1);
  return 0;
}

// ---------------------------------------------------------------- Loading

int InitMusicRecord(HandleHeader* header) {
  reinterpret_cast<MusicHandleData*>(header)->Volume = 255;
  return 0;
}

int ReleaseMusicRecord(HandleHeader* header) {
  MusicHandleData* m = reinterpret_cast<MusicHandleData*>(header);
  if (m->Header.Handle == Music.CurrentMusic) {
    // A playing music stops before it goes.
    ReleaseVoice();
    Music.CurrentMusic = -1;
    Music.Loop = 0;
  }
  if (!Music.SlotIsSound && Music.Slot == m->Header.Handle) EmptySlot();
  if (m->MidiData != nullptr) {
    memset(m->MidiData, 0, static_cast<size_t>(m->MidiSize));
    UM_FREE(m->MidiData);
  }
  m->MidiData = nullptr;
  m->MidiSize = 0;
  m->Playing = 0;
  return 0;
}

// Takes a buffer of the caller's (tracked) as the handle's data.
int AdoptMusicData(int handle, uint8_t* data, int size) {
  MusicHandleData* m = LookupRecord<MusicHandleData>(handle, HandleType::Music);
  if (m == nullptr) {
    UM_FREE(data);
    return -1;
  }
  if (m->MidiData != nullptr) {
    memset(m->MidiData, 0, static_cast<size_t>(m->MidiSize));
    UM_FREE(m->MidiData);
  }
  m->MidiData = data;
  m->MidiSize = size;
  m->Playing = 0;
  return 0;
}

// Reads the whole file into the handle (steps 3 and 4 of a load). 0 or -1 (logged).
int ReadMusicFile(int handle, const char* name, const char* path) {
  DataFileId file = OpenDataFile(path);
  if (file == 0) return WriteLogFormat("ミュージックファイル %s の読み込みに失敗しました in LoadMusicMem", name);
  int64_t size = -1;
  if (SeekDataFile(file, 0, SEEK_END) == 0) size = TellDataFile(file);
  SeekDataFile(file, 0, SEEK_SET);
  if (size == 0) {
    CloseDataFile(file);
    return WriteLogFormat("ミュージックファイル %s が空です in LoadMusicMem", name);
  }
  uint8_t* buffer = size > 0 && size <= SoundConvertMaxBytes ? static_cast<uint8_t*>(UM_ALLOC(static_cast<size_t>(size))) : nullptr;
  if (buffer == nullptr) {
    CloseDataFile(file);
    return WriteLogFormat("ミュージックファイル %s を読み込むメモリ領域の確保に失敗しました in LoadMusicMem", name);
  }
  size_t got = ReadDataFile(buffer, 1, static_cast<size_t>(size), file);
  CloseDataFile(file);
  if (got != static_cast<size_t>(size)) {
    UM_FREE(buffer);
    return WriteLogFormat("ミュージックファイル %s の読み込みに失敗しました in LoadMusicMem", name);
  }
  return AdoptMusicData(handle, buffer, static_cast<int>(size));
}

struct LoadContext {
  int Handle;
  const char* Name;  // file loads
  const char* Path;
  const void* Image;  // image loads
  int Size;
};

void FinishLoad(int handle, int result) { FinishHandleLoad(handle, result, result != 0); }

void FileLoadWorker(LoadRequest* request) {
  int handle = UnpackInt(request);
  const char* name = UnpackText(request);
  const char* path = UnpackText(request);
  FinishLoad(handle, name != nullptr && path != nullptr ? ReadMusicFile(handle, name, path) : -1);
}

void PackFileLoad(LoadRequestWriter* w, const void* context) {
  const LoadContext* c = static_cast<const LoadContext*>(context);
  PackInt(w, c->Handle);
  PackText(w, c->Name);
  PackText(w, c->Path);
}

void ImageLoadWorker(LoadRequest* request) {
  int handle = UnpackInt(request);
  const void* image = UnpackPointer(request);
  int size = UnpackInt(request);
  FinishLoad(handle, SetMusicData(handle, image, size));
}

void PackImageLoad(LoadRequestWriter* w, const void* context) {
  const LoadContext* c = static_cast<const LoadContext*>(context);
  PackInt(w, c->Handle);
  PackPointer(w, c->Image);
  PackInt(w, c->Size);
}

int LoadsInBackground() { return IsAsyncLoadOn() && IsAsyncLoadStarted(); }

// A new handle with the file read in (synchronously). -1 on failure (logged).
int LoadMusicFileNow(const char* fileName) {
  char path[1024];
  if (MakeFullPath(fileName, path, sizeof(path)) != 0)
    return WriteLogFormat("ミュージックファイル %s の読み込みに失敗しました in LoadMusicMem", fileName);
  int handle = CreateHandle(HandleType::Music, -1);
  if (handle < 0) return -1;
  if (ReadMusicFile(handle, fileName, path) != 0) {
    ReleaseHandle(handle);
    return -1;
  }
  return handle;
}

int NoResources() {
  return WriteLogLine("リソースからのミュージックの読み込みには対応していません（Linux にはリソースがありません）\n");
}

}  // namespace

// ---------------------------------------------------------------- The type

namespace {

// With the sound system: the Music handle type.
int RegisterMusicType() {
  Music.CurrentMusic = -1;
  Music.Voice = -1;
  Music.Loop = 0;
  EmptySlot();
  Music.SynthFailed = 0;
  Music.OutputHundredths = 0;  // full volume for each new sound system
  if (RegisterHandleType(HandleType::Music, static_cast<int>(sizeof(MusicHandleData)), MusicHandleLimit,
                         InitMusicRecord, ReleaseMusicRecord, "ミュージック") != 0)
    return -1;
  Music.Registered = 1;
  return 0;
}

// Before the sound types go: everything music holds, the synthesizer included.
void UnregisterMusicType() {
  if (!Music.Registered) return;
  ReleaseSlot();
  UnregisterHandleType(HandleType::Music);  // releases every Music handle, stopping the one that plays
  ReleaseVoice();
  CloseSynth();
  Music.Registered = 0;
  Music.CurrentMusic = -1;
  Music.SynthFailed = 0;
}

// DeleteAllSounds' filter: keeps the Sound record that the music plays through.
int IsMusicVoiceRecord(HandleHeader* record) { return record != nullptr && record->Handle == Music.Voice; }

// DeleteAllSounds has released every sound: a sound in the slot is gone too.
void ForgetMusicSlotSound() {
  if (Music.SlotIsSound) EmptySlot();
}

const SoundCompanionType MusicCompanion = {RegisterMusicType, UnregisterMusicType, IsMusicVoiceRecord,
                                           ForgetMusicSlotSound, RenderMusicAhead};

}  // namespace

const SoundCompanionType* MusicSoundCompanion() { return &MusicCompanion; }

void SetMusicSynthBackEnd(const MidiSynthFunctions* functions) {
  if (Music.Voice != -1) return;
  CloseSynth();
  Music.Synth = functions;
  Music.SynthFailed = 0;
}

const char* CurrentMusicSoundFont() { return ResolveSoundFont(); }

int IsMusicSynthOpen() { return Music.SynthOpen; }

int SetMusicSoundFont(const char* path) {
  if (path != nullptr && strlen(path) >= sizeof(Music.SoundFont)) return -1;
  StrCopyN(Music.SoundFont, path != nullptr ? path : "", static_cast<int>(sizeof(Music.SoundFont)) - 1);
  // The next start makes the synthesizer again with the new font.
  if (Music.Voice != -1) HaltMusic(Music.CurrentMusic);
  CloseSynth();
  Music.SynthFailed = 0;
  return 0;
}

// ---------------------------------------------------------------- Loading

int SetMusicData(int handle, const void* image, int size) {
  if (LookupHandleOfType(handle, HandleType::Music) == nullptr) return -1;
  if (image == nullptr || size <= 0) return WriteLogLine("ミュージックデータが空です\n");
  uint8_t* copy = static_cast<uint8_t*>(UM_ALLOC(static_cast<size_t>(size)));
  if (copy == nullptr) return WriteLogLine("ミュージックデータを一時的に保存しておくメモリ領域の確保に失敗しました\n");
  memcpy(copy, image, static_cast<size_t>(size));
  return AdoptMusicData(handle, copy, size);
}

int LoadMusicMem(const char* fileName) {
  if (!SoundSystem.Running || fileName == nullptr) return -1;
  WaitIfInactive();
  if (!LoadsInBackground()) return LoadMusicFileNow(fileName);
  int handle = CreateHandle(HandleType::Music, -1);
  if (handle < 0) return -1;
  char path[1024];
  if (MakeFullPath(fileName, path, sizeof(path)) != 0) {
    ReleaseHandle(handle);
    return WriteLogFormat("ミュージックファイル %s の読み込みに失敗しました in LoadMusicMem", fileName);
  }
  LoadContext context = {handle, fileName, path, nullptr, 0};
  if (QueueHandleLoad(handle, FileLoadWorker, PackFileLoad, &context) == 0) return handle;
  ReleaseHandle(handle);
  return -1;
}

int LoadMusicFromImage(const void* image, int size) {
  if (!SoundSystem.Running) return -1;
  WaitIfInactive();
  int handle = CreateHandle(HandleType::Music, -1);
  if (handle < 0) return -1;
  if (LoadsInBackground()) {
    LoadContext context = {handle, nullptr, nullptr, image, size};
    if (QueueHandleLoad(handle, ImageLoadWorker, PackImageLoad, &context) == 0) return handle;
  } else if (SetMusicData(handle, image, size) == 0) {
    return handle;
  }
  ReleaseHandle(handle);
  return -1;
}

int LoadMusicFromResource(const char* name, const char* type) {
  if (!SoundSystem.Running) return -1;
  return NoResources();
}

// ---------------------------------------------------------------- Playing

int StartMusic(int handle, int playType) {
  if (!SoundSystem.Running) return -1;
  WaitIfInactive();
  MusicHandleData* m = LookupMusic(handle);
  if (m == nullptr) return -1;
  // Only one music plays: a sound in the slot goes, and so does the music that plays.
  if (Music.SlotIsSound) {
    HaltSound(Music.Slot);
    ReleaseSlot();
  } else if (Music.CurrentMusic != -1) {
    HaltMusic(Music.CurrentMusic);
  }
  m = LookupMusic(handle);
  if (m == nullptr) return -1;
  uint8_t* clean = nullptr;
  int cleanSize = 0;
  MidiFileFacts facts;
  int checked = CleanMidiFile(m->MidiData, m->MidiSize, &clean, &cleanSize, &facts);
  if (checked == MidiFile_Refused) {
    if (LooksLikeMidiFile(m->MidiData, m->MidiSize))
      WriteLogFormatRaw("ＭＩＤＩデータが壊れているため演奏できません：%s\n", facts.Problem);
    // What the player does not take may still be a sound file.
    return PlayDataAsSound(m, playType);
  }
  if (checked == MidiFile_Cut)
    WriteLogFormatRaw("ＭＩＤＩデータの壊れている部分を除いて演奏します：%s\n", facts.Problem);
  if (OpenSynth() != 0) {
    UM_FREE(clean);
    return -1;
  }
  if (PlayThroughVoice(clean, cleanSize, facts, playType) != 0) return -1;  // it took the copy
  Music.CurrentMusic = handle;
  Music.Loop = playType == PlayType_Loop;
  m->Playing = 1;
  m->Started = 0;
  if (playType != PlayType_Normal) return 0;
  // Normal: wait for the end while the window goes on working.
  while (PumpWindowMessages() == 0 && IsMusicPlaying(handle) == 1) SleepMs(1);
  return 0;
}

int HaltMusic(int handle) {
  if (!SoundSystem.Running) return -1;
  MusicHandleData* m = LookupMusic(handle);
  if (m == nullptr) return -1;
  if (Music.SlotIsSound) {
    // Whichever music is named, the sound in the slot is what plays.
    HaltSound(Music.Slot);
    ReleaseSlot();
    return 0;
  }
  Music.Loop = 0;
  if (handle == Music.CurrentMusic) ReleaseVoice();
  m->Playing = 0;
  m->Started = 0;
  return 0;
}

int IsMusicPlaying(int handle) {
  if (!SoundSystem.Running) return -1;
  MusicHandleData* m = LookupMusic(handle);
  if (m == nullptr) return -1;
  if (Music.SlotIsSound) return IsSoundPlaying(Music.Slot);
  return CurrentMusicPlays(m);
}

int SetMusicVolume(int volume, int handle) {
  if (!SoundSystem.Running) return -1;
  MusicHandleData* m = LookupMusic(handle);
  if (m == nullptr) return -1;
  m->Volume = volume;
  if (Music.SlotIsSound) return SetSoundVolume(volume, Music.Slot);
  return SetMusicOutputVolume(volume);
}

int SetMusicOutputVolume(int volume) {
  if (!SoundSystem.Running) return -1;
  if (Music.SlotIsSound) {
    SetSoundVolume(volume, Music.Slot);
    return 0;
  }
  // Linear in decibels from -100 dB (0) to full (255); the voice cannot go above full.
  int64_t value = volume == 255 ? 0 : static_cast<int64_t>(10000) * volume / 256 - 10000;
  Music.OutputHundredths = static_cast<int>(value < -10000 ? -10000 : value > 0 ? 0 : value);
  if (Music.Voice != -1) SetSoundVolumeHundredths(Music.OutputHundredths + 10000, Music.Voice);
  return 0;
}

int GetMusicPlayTime(int handle) {
  if (!SoundSystem.Running) return -1;
  MusicHandleData* m = LookupMusic(handle);
  if (m == nullptr || !CurrentMusicPlays(m)) return -1;
  SoundHandleData* s = LookupRecord<SoundHandleData>(Music.Voice, HandleType::Sound);
  int played = s != nullptr ? GetStreamPlayedBytes(s) : -1;
  int rate = AudioOutputRate();
  if (played < 0 || rate <= 0) return -1;
  return static_cast<int>(static_cast<int64_t>(played) * 1000 / (static_cast<int64_t>(rate) * 4));
}

int DeleteMusic(int handle) {
  // A handle still loading goes too: its load is cancelled or waited for. Loading is asked
  // first: a load only ever ends, so a handle seen not loading is ready or gone.
  if (LookupLoadingHandle(handle, HandleType::Music) == nullptr && LookupMusic(handle) == nullptr) return -1;
  return ReleaseHandle(handle);
}

int DeleteAllMusic() {
  if (!IsHandleTypeRegistered(HandleType::Music)) return -1;
  ReleaseHandlesOfType(HandleType::Music, nullptr);
  return 0;
}

int ProcessMusicHandles() {
  if (!SoundSystem.Running || !Music.Registered) return -1;
  if (MusicHandleData* m = LookupMusic(Music.CurrentMusic)) CurrentMusicPlays(m);
  return 0;
}

// ---------------------------------------------------------------- Direct play

int PlayMusicFile(const char* fileName, int playType) {
  ReleaseSlot();
  if (!SoundSystem.Running || fileName == nullptr) return -1;
  WaitIfInactive();
  int handle = LoadMusicFileNow(fileName);
  if (handle < 0) return -1;
  Music.Slot = handle;
  Music.SlotIsSound = 0;
  if (StartMusic(handle, playType) == 0) return 0;
  // Not music the player takes, nor a sound made from its bytes: the file as a stream sound.
  ReleaseSlot();
  char path[1024];
  if (MakeFullPath(fileName, path, sizeof(path)) != 0) return -1;
  int sound = CreateSoundHandle();
  SoundCreateParams params = CurrentSoundParams();
  params.DataType = 2;
  if (sound < 0 || AddStreamFileWithParams(params, path, 0, sound, StreamStorage_FileImage, -1) != 0 ||
      SetupStreamSound(sound) != 0) {
    if (sound >= 0) ReleaseHandle(sound);
    return -1;
  }
  Music.Slot = sound;
  Music.SlotIsSound = 1;
  return StartSound(sound, playType, 1);
}

int PlayMusicImage(const void* image, int size, int playType) {
  ReleaseSlot();
  if (!SoundSystem.Running) return -1;
  WaitIfInactive();
  int handle = CreateHandle(HandleType::Music, -1);
  if (handle >= 0 && SetMusicData(handle, image, size) != 0) {
    ReleaseHandle(handle);
    handle = -1;
  }
  if (handle < 0) {
    int sound = CreateSoundHandle();
    SoundHandleData* s = sound >= 0 ? LookupRecord<SoundHandleData>(sound, HandleType::Sound) : nullptr;
    if (s == nullptr || image == nullptr || size <= 0 ||
        LoadSoundFromImage(s, CurrentSoundParams(), image, static_cast<size_t>(size), 1) != 0) {
      if (sound >= 0) ReleaseHandle(sound);
      return -1;
    }
    Music.Slot = sound;
    Music.SlotIsSound = 1;
    return StartSound(sound, playType, 1);
  }
  Music.Slot = handle;
  Music.SlotIsSound = 0;
  // What the start says, so that data nothing can play are not reported as playing.
  int started = StartMusic(handle, playType);
  if (started != 0) ReleaseSlot();
  return started;
}

int PlayMusicResource(const char* name, const char* type, int playType) {
  ReleaseSlot();
  if (!SoundSystem.Running) return -1;
  return NoResources();
}

int StopPlayedMusic() {
  if (Music.Slot == 0) return 0;
  if (Music.SlotIsSound) HaltSound(Music.Slot);
  else HaltMusic(Music.Slot);
  ReleaseSlot();
  return 0;
}

int IsPlayedMusicPlaying() {
  if (Music.Slot == 0) return 0;
  return Music.SlotIsSound ? IsSoundPlaying(Music.Slot) : IsMusicPlaying(Music.Slot);
}

int GetPlayedMusicTime() {
  if (!SoundSystem.Running || Music.Slot == 0 || IsPlayedMusicPlaying() != 1) return -1;
  if (!Music.SlotIsSound) return GetMusicPlayTime(Music.Slot);
  SoundHandleData* s = LookupSound(Music.Slot);
  if (s == nullptr || s->Format.nAvgBytesPerSec == 0) return -1;
  int played = -1;
  if (s->IsStream) {
    played = GetStreamPlayedBytes(s);
  } else if (s->BufferCount > 0) {
    AudioVoiceGetPosition(s->Buffers[s->CurrentBuffer].Voice, &played, nullptr);
  }
  if (played < 0) return -1;
  return static_cast<int>(static_cast<int64_t>(played) * 1000 / s->Format.nAvgBytesPerSec);
}
