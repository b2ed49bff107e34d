// ----------------------------------------------------------------------------
// UmSound - the sound system, sound handles, stream sounds, software sounds and players.
//
// A static sound holds a file decoded to PCM and one to ten device voices over it (the
// first voice and its duplicates share the samples), used in turn so that a sound can
// overlap itself. A stream sound plays through one looping voice of one second, a ring that
// the sound worker refills from up to three data entries (or from a renderer that makes PCM
// on demand). A software sound is PCM that the program reads and writes; a software sound
// player is a queue of samples in front of a looping voice.
// The module is split in UmSound.cpp (system, worker, static sounds), UmSoundStream.cpp and
// UmSoftSound.cpp; this header is what they share.
// ----------------------------------------------------------------------------
#pragma once

#include <cstdint>

#include "UmBaseFunc.h"
#include "UmHandle.h"
#include "UmRingBuffer.h"
#include "UmSoundConvert.h"
#include "UmSoundDevice.h"

struct SoundSystemState {
  int Running;
  int OutputRate;  // 0 until started
  int NullOutput;  // 1 when the silent output plays
};
extern SoundSystemState SoundSystem;

// Opens the audio output (a silent one when asked for or when there is no device), registers
// the handle types and starts the sound worker. -1 when already running.
int StartSoundSystem();
int StopSoundSystem();

// The handle type that plays through sounds (the music's), named by the engine before the
// sound system starts: its type is registered after the sound types and unregistered before
// them, and DeleteAllSounds keeps the Sound records it owns and then tells it. Without one,
// nothing plays through sounds.
struct SoundCompanionType {
  int (*Register)();
  void (*Unregister)();
  int (*OwnsSoundRecord)(HandleHeader* record);
  void (*AllSoundsDeleted)();
  // Each pass of the sound worker, before the refills and outside the sound lock: slow work
  // that makes what the refills then take (a synthesizer rendering ahead).
  void (*WorkerPass)();
};
// Null: none. Only while the sound system is stopped.
void SetSoundCompanionType(const SoundCompanionType* type);

constexpr int SoundBufferMax = 10;
constexpr int SoundChannelVolumes = 8;
constexpr int SoundStaticMaxSeconds = 180;
constexpr int StreamEntryMax = 3;
constexpr int StreamNotPrimed = -800;
// Time between two passes of the sound worker.
constexpr int SoundWorkerPeriodMs = 10;

struct SoundBuffer {
  int Exists;
  AudioVoice* Voice;
  WAVEFORMATEX Format;
  int Size;
  int Pan;
  int ChannelVolumes[SoundChannelVolumes];
  int Frequency;  // -1: the data's own
  int Playing;    // the engine's own flag (engine mixing)
  int Loop;
  // Stopped by a window deactivation, to play again on activation; the record's
  // BufferStateKnown and BufferPlaying say meanwhile that it plays.
  int ResumeOnActivation;
};

// A source that makes PCM on demand (a synthesizer), played as a stream entry. Each
// function gets the context given with it.
struct SoundRenderFunctions {
  // Up to `bytes` bytes of PCM in the stream's format (whole frames); 0 at the end.
  int (*Render)(void* context, void* out, int bytes);
  // Back to a sample frame (0 = the start); 0 or -1.
  int (*Seek)(void* context, int sample);
  // Frames in all, or -1 when not known.
  int64_t (*TotalSamples)(void* context);
  // Called when the entry is released.
  void (*Close)(void* context);
  // Whether `bytes` can be rendered now without waiting for slow work; null: always. A
  // stream whose renderer is not ready starts playing only once it is (the sound worker
  // looks each pass); it counts as playing meanwhile.
  int (*Ready)(void* context, int bytes);
};

enum StreamStorage {
  StreamStorage_Decoded = 0,     // fully decoded into a PCM WAVE image in memory
  StreamStorage_FileImage = 2,   // the file's bytes in memory, decoded while playing
  StreamStorage_FromSource = 3,  // read from the source while playing
  StreamStorage_Rendered = 4,    // made by a renderer while playing
};

struct StreamEntry {
  int8_t Repeats;  // extra plays; -1 loops forever from LoopStart
  int Storage;
  uint8_t* Image;  // storage 0 and 2, owned
  int ImageSize;
  StreamData Source;
  int SourceIsFile;  // Source is a file of the file layer, closed with the entry
  int LoopStart;
  int PlayEnd;  // -1: the end of the data
  SoundConverter Converter;
  const SoundRenderFunctions* Render;  // storage 4
  void* RenderContext;
  int EndReported;  // the early end of this entry's data is in the log
};

struct SoundHandleData {
  HandleHeader Header;
  int Is3D;
  int InPlayList;
  int BufferCount;
  int BufferStateKnown[SoundBufferMax];
  int BufferPlaying[SoundBufferMax];
  SoundBuffer Buffers[SoundBufferMax];
  WAVEFORMATEX Format;
  int IsStream;
  // Stream members.
  int PlayTypeOfStream;
  int UnionHandle;
  int UnionUsers;
  int UnionPlaying;
  int ReleasePending;
  StreamEntry Entries[StreamEntryMax];
  int RingSize;
  int WritePosition;
  int RefillBoundary;
  int EntryCount;
  int CurrentEntry;
  int RepeatDone;
  int EntryBytes;
  int TotalSamples;
  int PlayedBytes;
  int LastCursor;
  uint8_t Active;
  uint8_t Draining;
  uint8_t LoopPending;
  uint8_t ListEnded;
  uint8_t StartPending;  // started, waiting for its renderer to be ready
  int LoopRestartBytes;
  int EndRingPosition;
  int EndCursor;
  int LoopRingPosition;
  HandleListNode StreamNode;  // link in the list of stream sounds
  int InStreamList;
  int64_t RingWritten;  // bytes written into the ring and played from it since the set-up,
  int64_t RingPlayed;   // for the refill margin
  // Static members.
  int PcmSize;
  uint8_t* PcmData;
  int* PcmRefCount;
  int BufferShared[SoundBufferMax];
  int CurrentBuffer;
  int ChannelVolumes[SoundChannelVolumes];
  int Pan;
  int Frequency;
  // One-shot values for the next StartSound.
  int NextVolumeSet;
  int NextChannelVolumes[SoundChannelVolumes];
  int NextPanSet;
  int NextPan;
  int NextFrequencySet;
  int NextFrequency;
  int ReleaseWhenFinished;  // on the release-when-finished list
};

struct SoundCreateParams {
  int Create3D;
  int DataType;  // 0 PCM in memory; 2, 3 streams
  int ConvertOption;
  int VorbisBytes;
  int AlternateVorbis;
};

// ---------------------------------------------------------------- Shared by the sound files
// The sound lock: the stream list, the release-when-finished list, every stream's state.
extern TracedLock SoundLock;
// The software-sound lock: the players' queues, positions and flags.
extern TracedLock SoftSoundLock;

SoundHandleData* LookupSound(int handle);
const SoundCreateParams& CurrentSoundParams();
// The curves from the 0..255 scales to hundredths of a decibel.
int SoundVolumeToHundredths(int volume);
int SoundPanToHundredths(int pan);
// Pauses (1) or resumes (0) every sound and player, for window deactivation.
int PauseAllSounds(int pause);
// Whether a window deactivation holds the sounds paused now.
int SoundsPausedByWindow();
// One pass of the sound worker: refills, retirements, then the players.
int RunSoundWorkerPass();
// Wakes the worker (something started that needs refilling).
void WakeSoundWorker();
// The pump's share: the worker pass when no worker thread runs.
int SoundPeriodicWork();
int IsSoundWorkerThreadRunning();
// A new Sound handle with the default settings; -1 on failure.
int CreateSoundHandle();
// Decodes a file image into the handle: static, or a stream when long.
int LoadSoundFromImage(SoundHandleData* s, const SoundCreateParams& params, const void* image, size_t size,
                       int bufferCount);
// The volumes, pan and frequency of the handle (next-play values first) onto a voice.
void ApplyVoiceSettings(SoundHandleData* s, SoundBuffer& b);
// Blocks a Normal play: pumps until the sound stops or the program ends.
void WaitForSoundEnd(int handle);
// The buffer's play state is the device's again (a start, a halt, an activation): the
// engine no longer holds it as playing for a window deactivation.
void ForgetHeldPlayState(SoundHandleData* s, int buffer);

// ---------------------------------------------------------------- Streams (UmSoundStream.cpp)
int AddStreamData(const SoundCreateParams& params, const StreamData* source, int repeats, int handle, int storage,
                  int* ownsImage, int unionHandle);
int AddStreamFileWithParams(const SoundCreateParams& params, const char* path, int repeats, int handle, int storage,
                            int unionHandle);
int AddStreamMemoryWithParams(const SoundCreateParams& params, const void* image, int size, int repeats, int handle,
                              int storage, int unionHandle);
// Adds a renderer as an entry (storage 4) of the given PCM format; the renderer's Close is
// called when the entry goes, also when this fails.
int AddStreamRenderer(const WAVEFORMATEX& format, const SoundRenderFunctions* render, void* context, int repeats,
                      int handle);
int SetupStreamSound(int handle);
int RefillStream(SoundHandleData* s);
int StartStream(int handle, int playType, int topPositionFlag);
int HaltStream(SoundHandleData* s);
int IsStreamPlaying(SoundHandleData* s);
// Delete callback's share for streams: 1 keeps the record (others still use its ring).
int ReleaseStreamRecord(SoundHandleData* s);
// Under the sound lock: refills every playing stream (the worker's first step).
void RefillPlayingStreams();
// Bytes of the stream's data played so far, up to the ring's cursor now (back to 0 where a
// loop was heard to start again); -1 when the handle's data is not in its ring.
int GetStreamPlayedBytes(SoundHandleData* s);
// Under the sound lock: the ring voice when the handle's data is in it, else null.
AudioVoice* StreamVoiceFor(SoundHandleData* s);
// The sample of the stream's data being heard now (a repeated entry counts from its start
// again), or where a stopped stream starts again; -1 for a handle without data.
int GetStreamPosition(SoundHandleData* s);
// Decoding goes on from the sample (below the total), and while the stream plays what is heard
// next is that sample; a stopped stream starts from it with top-position flag 0. 0 or -1.
int SeekStream(SoundHandleData* s, int sample);
// A RIFF WAVE image (46-byte header with an 18-byte format) of the PCM; null on failure.
uint8_t* BuildWaveImage(const WAVEFORMATEX& format, const void* pcm, int bytes, int* imageSize);
void ResetStreamList();
// Under the sound lock: a stream is playing (the worker has refills to do).
int AnyStreamPlaying();

// The refill margin: the least sound written ahead of the play cursor that a refill found,
// and how often the cursor had overtaken what was written (0 when all went well).
struct SoundLeadStats {
  int MinLeadMicroseconds;  // -1 before the first measure
  int Underruns;
  int64_t Measures;
};
SoundLeadStats GetStreamLeadStats();
SoundLeadStats GetPlayerLeadStats();
void ResetSoundLeadStats();
// The players' record, written under the software-sound lock.
SoundLeadStats* PlayerLeadStats();
// Records one measure of a ring's lead (written − played bytes at the given byte rate).
void RecordLead(SoundLeadStats* stats, int64_t leadBytes, int bytesPerSecond);

// ---------------------------------------------------------------- Software sounds (UmSoftSound.cpp)
struct SoftSoundHandleData {
  HandleHeader Header;
  int IsPlayer;
  WAVEFORMATEX Format;
  int SampleFrames;
  uint8_t* Samples;
  HandleListNode PlayerNode;  // player: link in the list of players
  int QueuedSamples;
  ByteRing Queue;
  int Paused;
  int WasPlaying;
  AudioVoice* Buffer;
  int BufferBytes;
  int WritePosition;
  int EndMark;
  int LastCursor;
  int Ended;
  int GuardBytes;
  int Playing;
  int BufferLoop;      // loop flag of the buffer's last play
  int LeadCursor;      // play cursor at the last lead measure
  int64_t RingWritten;  // bytes written into the buffer and played from it, for the margin
  int64_t RingPlayed;
};

int RegisterSoftSoundType();
int ProcessSoftSoundPlayers();
int PauseSoftSoundPlayers(int pause);
int FeedSoftSoundPlayer(SoftSoundHandleData* player);
// The most bytes a player's queue may hold; a test may lower it.
int SetSoftSoundPlayerQueueLimit(int bytes);
// Any player playing (the worker sleeps without one).
int AnySoftSoundPlayerPlaying();
