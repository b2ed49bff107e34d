// MIDI music: files written here, played by the synthesizer on the silent output at a clock
// the test moves, with what the output mixes captured and looked at (pitch by a Goertzel
// filter, length by where the sound stops); play time, loops, halts, volumes, the one music
// that plays, the direct-play slot, the pause with the window, background loads, the missing
// sound font, and damaged files; and what was played against what the fluidsynth command
// renders on its own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "SoundFixture.h"
#include "MidiWrite.h"
#include "PlatformMidi.h"
#include "UmASyncLoad.h"
#include "UmMemory.h"
#include "UmMidiFile.h"
#include "UmMusic.h"
#include "UmSound.h"
#include "UmSoundDevice.h"

namespace {

using namespace midiwrite;

constexpr int Rate = 44100;
constexpr int Organ = 16;  // a sound that holds its level while the key is down

// A clock that moves 2 ms each time it is read.
int64_t MovingClock() { return soundtest::FakeNow += 2000; }

// Power of one frequency in the left channel over frames [first, first + count).
double Goertzel(const std::vector<int16_t>& pcm, size_t first, size_t count, double hertz) {
  double k = 2 * std::cos(2 * M_PI * hertz / Rate), s1 = 0, s2 = 0;
  for (size_t i = first; i < first + count && 2 * i < pcm.size(); ++i) {
    double s = pcm[2 * i] + k * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return (s1 * s1 + s2 * s2 - k * s1 * s2) / (static_cast<double>(count) * count);
}

double Rms(const std::vector<int16_t>& pcm, size_t first, size_t count) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = first; i < first + count && 2 * i + 1 < pcm.size(); ++i, ++n)
    sum += static_cast<double>(pcm[2 * i]) * pcm[2 * i] + static_cast<double>(pcm[2 * i + 1]) * pcm[2 * i + 1];
  return n > 0 ? std::sqrt(sum / (2.0 * n)) : 0;
}

size_t Frames(double seconds) { return static_cast<size_t>(seconds * Rate); }

// The pitch that dominates [from, to) seconds: the frequency's power against the semitones
// on either side must stand well out.
void ExpectPitch(const std::vector<int16_t>& pcm, double from, double to, double hertz) {
  SCOPED_TRACE(testing::Message() << hertz << " Hz in " << from << ".." << to << " s");
  double at = Goertzel(pcm, Frames(from), Frames(to - from), hertz);
  double below = Goertzel(pcm, Frames(from), Frames(to - from), hertz / 1.059463);
  double above = Goertzel(pcm, Frames(from), Frames(to - from), hertz * 1.059463);
  EXPECT_GT(at, 20 * below);
  EXPECT_GT(at, 20 * above);
  EXPECT_GT(Rms(pcm, Frames(from), Frames(to - from)), 50);
}

// The last frame whose sound stands above the floor, in seconds from the start of the capture.
double LastSound(const std::vector<int16_t>& pcm) {
  for (size_t i = pcm.size() / 2; i-- > 0;)
    if (std::abs(pcm[2 * i]) > 8 || std::abs(pcm[2 * i + 1]) > 8) return static_cast<double>(i + 1) / Rate;
  return 0;
}

class MusicTest : public soundtest::SoundTestBase {
 protected:
  void TearDown() override {
    SoundTestBase::TearDown();
    SetMusicSoundFont(nullptr);
  }
  // What was played from the first sound on (the start of the music).
  std::vector<int16_t> FromOnset() const {
    size_t i = 0;
    while (i + 1 < Played.size() && Played[i] == 0 && Played[i + 1] == 0) i += 2;
    return std::vector<int16_t>(Played.begin() + static_cast<long>(i), Played.end());
  }
  size_t PlayedFrames() const { return Played.size() / 2; }
  int Load(const std::string& file) { return LoadMusicFromImage(file.data(), static_cast<int>(file.size())); }
};

TEST_F(MusicTest, NoteSixtyNineSoundsAtFourHundredFortyForOneSecond) {
  int h = Load(OneNote(69, 1.0, Organ));
  ASSERT_GE(h, 0);
  ASSERT_EQ(StartMusic(h, PlayType_Back), 0);
  EXPECT_EQ(IsMusicPlaying(h), 1);
  Play(0.5);
  EXPECT_NEAR(GetMusicPlayTime(h), 500, 15);
  Play(3.0);
  EXPECT_EQ(IsMusicPlaying(h), 0);
  EXPECT_EQ(GetMusicPlayTime(h), -1);
  std::vector<int16_t> pcm = FromOnset();
  ExpectPitch(pcm, 0.1, 0.95, 440);
  // The level holds while the key is down, and falls away once it is up.
  double held = Rms(pcm, Frames(0.1), Frames(0.2));
  for (double t = 0.3; t < 0.95; t += 0.1) EXPECT_GT(Rms(pcm, Frames(t), Frames(0.05)), 0.7 * held) << t;
  EXPECT_LT(Rms(pcm, Frames(1.1), Frames(0.2)), 0.05 * held);
  EXPECT_LT(LastSound(pcm), 2.0);
  EXPECT_NE(Log().find("ＭＩＤＩ音源を初期化しました"), std::string::npos);
}

TEST_F(MusicTest, TwoTracksWithATempoChange) {
  // Track 0 halves the quarter note after the first one; track 1 plays A4 for a quarter
  // (0.5 s) and A5 for the next (0.25 s at the new tempo).
  std::string conductor = Tempo(0, 500000) + Tempo(480, 250000) + EndOfTrack();
  std::string notes = Event(0, {0xC1, Organ}) + Event(0, {0x91, 69, 100}) + Event(480, {0x81, 69, 64}) +
                      Event(0, {0x91, 81, 100}) + Event(480, {81, 0}) + EndOfTrack();  // running status
  int h = Load(File(1, 480, {conductor, notes}));
  ASSERT_GE(h, 0);
  ASSERT_EQ(StartMusic(h, PlayType_Back), 0);
  Play(2.8);
  EXPECT_EQ(IsMusicPlaying(h), 0);
  std::vector<int16_t> pcm = FromOnset();
  ExpectPitch(pcm, 0.05, 0.45, 440);
  ExpectPitch(pcm, 0.55, 0.72, 880);
  EXPECT_LT(Rms(pcm, Frames(0.85), Frames(0.15)), 0.05 * Rms(pcm, Frames(0.55), Frames(0.15)));
}

TEST_F(MusicTest, LoopStartsAgainAndThePlayTimeWithIt) {
  int h = Load(OneNote(69, 0.5, Organ));
  ASSERT_EQ(StartMusic(h, PlayType_Loop), 0);
  Play(0.3);
  EXPECT_NEAR(GetMusicPlayTime(h), 300, 15);
  Play(0.5);  // 0.8 s: 0.3 s into the second pass
  EXPECT_EQ(IsMusicPlaying(h), 1);
  EXPECT_NEAR(GetMusicPlayTime(h), 300, 20);
  Play(0.9);
  EXPECT_EQ(IsMusicPlaying(h), 1);
  std::vector<int16_t> pcm = FromOnset();
  ExpectPitch(pcm, 0.55, 0.95, 440);
  ExpectPitch(pcm, 1.05, 1.45, 440);
}

TEST_F(MusicTest, HaltStopsWithinOneMixingPeriod) {
  int h = Load(OneNote(69, 5.0));
  ASSERT_EQ(StartMusic(h, PlayType_Loop), 0);
  Play(0.3);
  size_t halted = PlayedFrames();
  ASSERT_GT(Rms(Played, halted - 2000, 2000), 50);
  ASSERT_EQ(HaltMusic(h), 0);
  EXPECT_EQ(IsMusicPlaying(h), 0);
  Play(0.2);
  EXPECT_EQ(Rms(Played, halted + AudioOutputPeriodFrames, PlayedFrames()), 0);
  EXPECT_EQ(HaltMusic(h), 0);  // again: nothing to stop
  EXPECT_EQ(HaltMusic(0x1234), -1);
}

TEST_F(MusicTest, VolumesScaleTheOutput) {
  struct Case {
    int Volume;
    double Factor;  // of full volume
  } cases[] = {{255, 1.0}, {192, std::pow(10.0, -2500 / 2000.0)}, {128, std::pow(10.0, -5000 / 2000.0)}, {0, 0.0}};
  int h = Load(OneNote(69, 3.0));
  double full = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Volume);
    Played.clear();
    ASSERT_EQ(SetMusicVolume(c.Volume, h), 0);
    ASSERT_EQ(StartMusic(h, PlayType_Back), 0);
    Play(0.4);
    double level = Rms(Played, PlayedFrames() - Frames(0.2), Frames(0.2));
    if (c.Volume == 255) full = level;
    EXPECT_NEAR(level, full * c.Factor, full * c.Factor * 0.05 + 1);
  }
  // The output volume changes the music that plays at once.
  Played.clear();
  ASSERT_EQ(SetMusicOutputVolume(0), 0);
  Play(0.1);
  EXPECT_EQ(Rms(Played, 0, PlayedFrames()), 0);
  EXPECT_EQ(SetMusicVolume(10, 0x1234), -1);
}

TEST_F(MusicTest, ASecondStartReplacesTheFirst) {
  int a = Load(OneNote(69, 2.0));
  int b = Load(OneNote(81, 2.0));
  ASSERT_EQ(StartMusic(a, PlayType_Loop), 0);
  Play(0.3);
  size_t switched = PlayedFrames();
  ASSERT_EQ(StartMusic(b, PlayType_Back), 0);
  EXPECT_EQ(IsMusicPlaying(a), 0);
  EXPECT_EQ(IsMusicPlaying(b), 1);
  Play(0.5);
  std::vector<int16_t> after(Played.begin() + static_cast<long>(2 * switched), Played.end());
  std::vector<int16_t> music;
  for (size_t i = 0; i < after.size(); ++i)
    if (music.size() || after[i] != 0) music.push_back(after[i]);  // from b's first sound
  ExpectPitch(music, 0.1, 0.4, 880);
  EXPECT_LT(Goertzel(music, Frames(0.1), Frames(0.3), 440), Goertzel(music, Frames(0.1), Frames(0.3), 880) / 50);
}

// A new music starts from the synthesizer's silence: nothing of the one before rings on in
// it, neither its notes nor what its reverb and chorus still hold.
TEST_F(MusicTest, ANewStartBeginsSilentWhereTheFileIsSilent) {
  std::string chord = Tempo(0, 500000) + Event(0, {0xC0, Organ}) + Event(0, {0xB0, 91, 127}) +
                      Event(0, {0xB0, 93, 127});
  for (int key : {48, 60, 64, 67, 72}) chord += Event(0, {0x90, key, 127});
  chord += Event(2880, {0x80, 48, 64}) + EndOfTrack();
  // Silence for 0.6 s, then A4 for 0.2 s.
  std::string late = Tempo(0, 500000) + Event(0, {0xC0, Organ}) + Event(576, {0x90, 69, 100}) +
                     Event(192, {0x80, 69, 64}) + EndOfTrack();
  int a = Load(File(0, 480, {chord}));
  int b = Load(File(0, 480, {late}));
  for (int playType : {PlayType_Back, PlayType_Loop}) {
    SCOPED_TRACE(playType);
    ASSERT_EQ(StartMusic(a, PlayType_Loop), 0);
    Play(1.0);
    size_t switched = PlayedFrames();
    ASSERT_GT(Rms(Played, switched - Frames(0.2), Frames(0.2)), 300);
    ASSERT_EQ(StartMusic(b, playType), 0);
    Play(0.9);
    int loudest = 0;
    for (size_t i = 2 * switched; i < 2 * (switched + Frames(0.5)) && i < Played.size(); ++i)
      loudest = std::max(loudest, std::abs(static_cast<int>(Played[i])));
    EXPECT_LE(loudest, 4);
    std::vector<int16_t> after(Played.begin() + static_cast<long>(2 * switched), Played.end());
    ExpectPitch(after, 0.65, 0.8, 440);
    ASSERT_EQ(HaltMusic(b), 0);
  }
}

TEST_F(MusicTest, NormalPlayWaitsForTheEnd) {
  int h = Load(OneNote(69, 0.5));
  int64_t start = soundtest::FakeNow;
  SetSilentOutputClock(MovingClock);  // the clock moves as the wait looks at it
  ASSERT_EQ(StartMusic(h, PlayType_Normal), 0);
  SetSilentOutputClock(soundtest::FakeClock);
  EXPECT_EQ(IsMusicPlaying(h), 0);
  EXPECT_GE(soundtest::FakeNow - start, 500000);
  EXPECT_LT(soundtest::FakeNow - start, 3000000);  // the notes ring out for two seconds at most
}

TEST_F(MusicTest, PausesAndResumesWithTheWindow) {
  int h = Load(OneNote(69, 2.0));
  ASSERT_EQ(StartMusic(h, PlayType_Back), 0);
  Play(0.4);
  ASSERT_EQ(PauseAllSounds(1), 0);  // what the window does when it loses the focus
  size_t paused = PlayedFrames();
  int at = GetMusicPlayTime(h);
  Play(0.5);
  EXPECT_EQ(IsMusicPlaying(h), 1);
  EXPECT_EQ(GetMusicPlayTime(h), at);
  EXPECT_EQ(Rms(Played, paused, PlayedFrames() - paused), 0);
  ASSERT_EQ(PauseAllSounds(0), 0);
  Play(0.3);
  EXPECT_NEAR(GetMusicPlayTime(h), at + 300, 15);
  ExpectPitch(Played, static_cast<double>(paused) / Rate + 0.55, static_cast<double>(paused) / Rate + 0.75, 440);
}

TEST_F(MusicTest, TheDirectPlaySlot) {
  std::string midi = OneNote(69, 1.0);
  ASSERT_EQ(PlayMusicImage(midi.data(), static_cast<int>(midi.size()), PlayType_Back), 0);
  EXPECT_EQ(IsPlayedMusicPlaying(), 1);
  Play(0.3);
  EXPECT_NEAR(GetPlayedMusicTime(), 300, 15);
  ASSERT_EQ(StopPlayedMusic(), 0);
  EXPECT_EQ(IsPlayedMusicPlaying(), 0);
  EXPECT_EQ(GetPlayedMusicTime(), -1);
  EXPECT_EQ(GetHandleCount(HandleType::Music), 0);

  // A MIDI file from disk, and then a WAVE file: the player refuses it, so the slot plays it
  // as a stream sound that the music calls follow.
  ASSERT_EQ(PlayMusicFile(WriteFile("a.mid", midi).c_str(), PlayType_Back), 0);
  EXPECT_EQ(IsPlayedMusicPlaying(), 1);
  std::string wave = Wave16(std::vector<int16_t>(0x4400, 0x1010), 1, 8000);
  int other = Load(midi);
  ASSERT_EQ(PlayMusicFile(WriteFile("b.wav", wave).c_str(), PlayType_Loop), 0);
  EXPECT_EQ(GetHandleCount(HandleType::Music), 1);  // only `other`: the slot's MIDI went
  EXPECT_EQ(IsPlayedMusicPlaying(), 1);
  EXPECT_EQ(IsMusicPlaying(other), 1);  // the music calls follow the sound in the slot
  Play(0.2);
  EXPECT_NEAR(GetPlayedMusicTime(), 200, 15);
  EXPECT_EQ(HaltMusic(other), 0);  // stops and releases the slot's sound
  EXPECT_EQ(IsPlayedMusicPlaying(), 0);
  EXPECT_EQ(GetHandleCount(HandleType::Sound), 0);

  // DeleteAllSounds takes a sound in the slot with it; the slot's music it leaves alone.
  ASSERT_EQ(PlayMusicImage(wave.data(), static_cast<int>(wave.size()), PlayType_Loop), 0);
  EXPECT_EQ(IsPlayedMusicPlaying(), 1);
  ASSERT_EQ(DeleteAllSounds(), 0);
  EXPECT_EQ(IsPlayedMusicPlaying(), 0);
  ASSERT_EQ(PlayMusicImage(midi.data(), static_cast<int>(midi.size()), PlayType_Loop), 0);
  ASSERT_EQ(DeleteAllSounds(), 0);
  EXPECT_EQ(IsPlayedMusicPlaying(), 1);
  Play(0.2);
  EXPECT_GT(Rms(Played, PlayedFrames() - Frames(0.1), Frames(0.1)), 50);

  // Neither music nor sound: nothing plays, the slot is empty.
  EXPECT_EQ(PlayMusicFile(WriteFile("c.bin", "not a sound at all").c_str(), PlayType_Back), -1);
  EXPECT_EQ(IsPlayedMusicPlaying(), 0);
  EXPECT_EQ(PlayMusicImage("not a sound at all", 18, PlayType_Back), -1);
  EXPECT_EQ(GetHandleCount(HandleType::Music), 1);  // only `other` again
  EXPECT_EQ(PlayMusicFile((Folder + "/missing.mid").c_str(), PlayType_Back), -1);
  EXPECT_EQ(PlayMusicResource("MUSIC", "MIDI", PlayType_Back), -1);
  EXPECT_EQ(LoadMusicFromResource("MUSIC", "MIDI"), -1);
  EXPECT_NE(Log().find("リソースからのミュージックの読み込みには対応していません"), std::string::npos);
}

TEST_F(MusicTest, LoadsFromFilesInTheBackgroundAndDeletes) {
  std::string path = WriteFile("bg.mid", OneNote(69, 0.5));
  SetUseAsyncLoad(1);
  int h = LoadMusicMem(path.c_str());
  int missing = LoadMusicMem((Folder + "/none.mid").c_str());
  SetUseAsyncLoad(0);
  ASSERT_GE(h, 0);
  ASSERT_EQ(WaitForAllAsyncLoads(), 0);
  EXPECT_EQ(IsMusicPlaying(missing), -1);  // the failed load released its handle
  ASSERT_EQ(StartMusic(h, PlayType_Back), 0);
  Play(0.2);
  EXPECT_GT(Rms(Played, PlayedFrames() - Frames(0.1), Frames(0.1)), 50);

  EXPECT_EQ(LoadMusicMem((Folder + "/none.mid").c_str()), -1);
  EXPECT_EQ(LoadMusicMem(WriteFile("empty.mid", "").c_str()), -1);
  EXPECT_EQ(LoadMusicFromImage("", 0), -1);
  std::string log = Log();
  EXPECT_NE(log.find("ミュージックファイル"), std::string::npos);
  EXPECT_NE(log.find("が空です"), std::string::npos);

  // Releasing the music that plays stops it; the voice it played through goes with it.
  ASSERT_EQ(DeleteMusic(h), 0);
  EXPECT_EQ(IsMusicPlaying(h), -1);
  EXPECT_EQ(GetHandleCount(HandleType::Sound), 0);
  int a = Load(OneNote(60, 0.2)), b = Load(OneNote(62, 0.2));
  ASSERT_EQ(StartMusic(a, PlayType_Loop), 0);
  ASSERT_EQ(DeleteAllSounds(), 0);  // the music's voice is not the program's
  EXPECT_EQ(IsMusicPlaying(a), 1);
  ASSERT_EQ(DeleteAllMusic(), 0);
  EXPECT_EQ(IsMusicPlaying(a), -1);
  EXPECT_EQ(IsMusicPlaying(b), -1);
  EXPECT_EQ(GetHandleCount(HandleType::Sound), 0);
}

TEST_F(MusicTest, WithoutASoundFontMusicFailsAndSoundsStillPlay) {
  SetMusicSoundFont((Folder + "/none.sf2").c_str());
  int h = Load(OneNote(69, 0.5));
  ASSERT_GE(h, 0);
  EXPECT_EQ(StartMusic(h, PlayType_Back), -1);
  EXPECT_EQ(IsMusicPlaying(h), 0);
  EXPECT_EQ(IsMusicSynthOpen(), 0);
  EXPECT_NE(Log().find("ＭＩＤＩ音源の初期化に失敗しました"), std::string::npos);
  EXPECT_NE(Log().find("none.sf2"), std::string::npos);
  std::string wave = Wave16(std::vector<int16_t>(0x800, 0x1010), 1, 8000);
  int sound = LoadSoundFromFile(WriteFile("s.wav", wave).c_str(), 1, -1);
  ASSERT_GE(sound, 0);
  EXPECT_EQ(StartSound(sound, PlayType_Back, 1), 0);
  EXPECT_EQ(IsSoundPlaying(sound), 1);
  // The environment names the font when the program does not.
  SetMusicSoundFont(nullptr);
  setenv("ULMOX_SOUNDFONT", (Folder + "/env.sf2").c_str(), 1);
  EXPECT_EQ(std::string(CurrentMusicSoundFont()), Folder + "/env.sf2");
  unsetenv("ULMOX_SOUNDFONT");
  EXPECT_EQ(StartMusic(h, PlayType_Back), 0);
}

// Damaged files through the whole path: refused with a log line, or the valid part played;
// never a crash or a hang (the play is bounded).
TEST_F(MusicTest, DamagedFilesAreRefusedOrPlayWhatIsValid) {
  std::string good = Event(0, {0x90, 69, 100}) + Event(240, {0x80, 69, 0});
  struct Case {
    const char* Name;
    std::string Bytes;
    int Starts;       // StartMusic's result
    const char* Log;  // a line the log must hold
  } cases[] = {
      {"truncated header", std::string("MThd\0\0\0\6\0\0", 10), -1, "ＭＩＤＩデータが壊れているため演奏できません"},
      {"no track", File(0, 480, {}), -1, "ＭＩＤＩデータが壊れているため演奏できません"},
      {"zero division", File(0, 0, {good}), -1, "ＭＩＤＩデータが壊れているため演奏できません"},
      {"format 2", File(2, 480, {good}), -1, "ＭＩＤＩデータが壊れているため演奏できません"},
      {"track past the end", File(0, 480, {good}).substr(0, 22 + 5), 0, "ＭＩＤＩデータの壊れている部分を除いて演奏します"},
      {"running status first", File(0, 480, {Event(0, {69, 100}) + good}), 0, "running status"},
      {"zero tempo", File(0, 480, {Tempo(0, 0) + good + EndOfTrack()}), 0, "ＭＩＤＩ音源を初期化しました"},
      {"huge delta", File(0, 480, {good + Event(0x0FFFFFFF, {0x90, 60, 1}) + Event(0x0FFFFFFF, {0x80, 60, 0})}), 0,
       "too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    int h = Load(c.Bytes);
    ASSERT_GE(h, 0);
    EXPECT_EQ(StartMusic(h, PlayType_Loop), c.Starts);
    Play(0.3);
    EXPECT_NE(Log().find(c.Log), std::string::npos);
    HaltMusic(h);
    DeleteMusic(h);
  }
}

// ---------------------------------------------------------------- The check on its own

TEST(MidiFileCheck, CleanCopyOfDamagedFiles) {
  std::string note = Event(0, {0x90, 60, 100}) + Event(10, {0x80, 60, 0});
  struct Case {
    const char* Name;
    std::string Bytes;
    int Result;
    int Tracks, Events;  // of the copy (track ends counted)
  } cases[] = {
      {"plain", File(0, 96, {note + EndOfTrack()}), MidiFile_Clean, 1, 3},
      {"no end of track", File(0, 96, {note}), MidiFile_Clean, 1, 3},
      {"after the end", File(0, 96, {note + EndOfTrack() + "\x01\x02\x03"}), MidiFile_Clean, 1, 3},
      {"meta and escapes left out", File(0, 96, {Event(0, {0xFF, 0x03, 2, 'a', 'b'}) + Event(0, {0xF7, 1, 0x7F}) + note}),
       MidiFile_Clean, 1, 3},
      {"sysex kept", File(0, 96, {Event(0, {0xF0, 5, 0x7E, 0x7F, 0x09, 0x01, 0xF7}) + note}), MidiFile_Clean, 1, 4},
      {"sysex with a status byte inside", File(0, 96, {Event(0, {0xF0, 3, 0x7E, 0x90, 0xF7}) + note}), MidiFile_Clean,
       1, 3},
      {"short tempo dropped", File(0, 96, {Event(0, {0xFF, 0x51, 1, 5}) + note}), MidiFile_Clean, 1, 3},
      {"zero tempo", File(0, 96, {Tempo(0, 0) + note}), MidiFile_Clean, 1, 4},
      {"running status first", File(0, 96, {Event(0, {60, 100}) + note}), MidiFile_Cut, 1, 1},
      {"data byte with status", File(0, 96, {note + Event(0, {0x90, 0x90, 1})}), MidiFile_Cut, 1, 3},
      {"system real-time byte", File(0, 96, {note + Event(0, {0xF8})}), MidiFile_Cut, 1, 3},
      {"cut channel message", File(0, 96, {note + Event(0, {0x90, 60})}), MidiFile_Cut, 1, 3},
      {"sysex past the end", File(0, 96, {note + Event(0, {0xF0, 100, 1})}), MidiFile_Cut, 1, 3},
      {"meta past the end", File(0, 96, {note + Event(0, {0xFF, 0x01, 0x7F})}), MidiFile_Cut, 1, 3},
      {"delta of five bytes", File(0, 96, {note + "\x81\x81\x81\x81\x01\x90\x3C\x01"}), MidiFile_Cut, 1, 3},
      {"track length past the end", File(1, 96, {note, note}).substr(0, 14 + 8 + note.size() + 8 + 4), MidiFile_Cut,
       2, 5},
      {"unknown chunk skipped", "MThd" + Be(6, 4) + Be(0, 2) + Be(1, 2) + Be(96, 2) + "XTRA" + Be(2, 4) + "zz" +
                                    Track(note), MidiFile_Clean, 1, 3},
      {"longer header", "MThd" + Be(8, 4) + Be(0, 2) + Be(1, 2) + Be(96, 2) + "??" + Track(note), MidiFile_Clean, 1, 3},
      {"SMPTE time", File(0, 0xE728, {note}), MidiFile_Clean, 1, 4},  // 25 fps x 40 ticks, a tempo added
      {"more tracks than named", "MThd" + Be(6, 4) + Be(1, 2) + Be(1, 2) + Be(96, 2) + Track(note) + Track(note),
       MidiFile_Clean, 1, 3},
      {"empty", "", MidiFile_Refused, 0, 0},
      {"not MIDI", "RIFF\0\0\0\0WAVEfmt ", MidiFile_Refused, 0, 0},
      {"header longer than the data", "MThd" + Be(100, 4) + Be(0, 2) + Be(1, 2) + Be(96, 2), MidiFile_Refused, 0, 0},
      {"format 3", File(3, 96, {note}), MidiFile_Refused, 0, 0},
      {"no tracks named", File(0, 96, {}) + Track(note), MidiFile_Refused, 0, 0},
      {"zero division", File(0, 0, {note}), MidiFile_Refused, 0, 0},
      {"bad SMPTE rate", File(0, 0xE928, {note}), MidiFile_Refused, 0, 0},
      {"only other chunks", "MThd" + Be(6, 4) + Be(0, 2) + Be(1, 2) + Be(96, 2) + "XTRA" + Be(0, 4), MidiFile_Refused,
       0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    uint8_t* out = nullptr;
    int size = 0;
    MidiFileFacts facts;
    int result = CleanMidiFile(c.Bytes.data(), static_cast<int64_t>(c.Bytes.size()), &out, &size, &facts);
    EXPECT_EQ(result, c.Result);
    if (result == MidiFile_Refused) {
      EXPECT_EQ(out, nullptr);
      EXPECT_NE(facts.Problem, nullptr);
      continue;
    }
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(facts.Tracks, c.Tracks);
    EXPECT_EQ(facts.Events, c.Events);
    EXPECT_EQ(result == MidiFile_Cut, facts.Problem != nullptr);
    // The copy is itself clean: checking it again gives the same bytes.
    uint8_t* again = nullptr;
    int againSize = 0;
    MidiFileFacts second;
    EXPECT_EQ(CleanMidiFile(out, size, &again, &againSize, &second), MidiFile_Clean);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(size)),
              std::string(reinterpret_cast<char*>(again), static_cast<size_t>(againSize)));
    EXPECT_EQ(second.Events, facts.Events);
    UM_FREE(out);
    UM_FREE(again);
  }
}

TEST(MidiFileCheck, LimitsOnTracksEventsAndTicks) {
  std::string note = Event(0, {0x90, 60, 100}) + Event(10, {0x80, 60, 0});
  std::vector<int> counts = {MidiFileMaxTracks + 3};
  std::vector<std::string> tracks(static_cast<size_t>(MidiFileMaxTracks + 3), note);
  uint8_t* out = nullptr;
  int size = 0;
  MidiFileFacts facts;
  std::string many = File(1, 96, tracks);
  EXPECT_EQ(CleanMidiFile(many.data(), static_cast<int64_t>(many.size()), &out, &size, &facts), MidiFile_Cut);
  EXPECT_EQ(facts.Tracks, MidiFileMaxTracks);
  EXPECT_EQ(facts.DroppedTracks, 3);
  UM_FREE(out);

  std::string busy;
  for (int i = 0; i < MidiFileMaxEvents + 10; ++i) busy += Event(0, {60 + i % 2, 1});  // running status
  std::string big = File(0, 96, {Event(0, {0x90, 60, 1}) + busy});
  EXPECT_EQ(CleanMidiFile(big.data(), static_cast<int64_t>(big.size()), &out, &size, &facts), MidiFile_Cut);
  EXPECT_EQ(facts.Events, MidiFileMaxEvents);
  EXPECT_LE(size, static_cast<int>(big.size()) * 4);
  UM_FREE(out);

  std::string late = File(0, 96, {Event(0x0FFFFFF0, {0x90, 60, 1}) + Event(0x20, {0x80, 60, 0})});
  EXPECT_EQ(CleanMidiFile(late.data(), static_cast<int64_t>(late.size()), &out, &size, &facts), MidiFile_Cut);
  EXPECT_EQ(facts.LastTick, 0x0FFFFFF0);
  UM_FREE(out);
}

// ---------------------------------------------------------------- Rendering on the worker

// The platform's synthesizer, watched: the frames rendered on the test's own thread are
// counted, and the first render on another thread can be held at a gate that the test opens.
struct SynthWatch {
  std::thread::id Caller;
  std::atomic<long> CallerFrames{0};
  std::atomic<long> WorkerFrames{0};
  std::mutex Mutex;
  std::condition_variable Changed;
  bool Armed = false, Entered = false, Open = false;
} Watch;

int WatchedRender(int16_t* out, int frames) {
  if (std::this_thread::get_id() == Watch.Caller) {
    Watch.CallerFrames += frames;
  } else {
    Watch.WorkerFrames += frames;
    std::unique_lock<std::mutex> hold(Watch.Mutex);
    if (Watch.Armed) {
      Watch.Armed = false;
      Watch.Entered = true;
      Watch.Changed.notify_all();
      // Bounded: a test that never opens the gate fails instead of hanging.
      Watch.Changed.wait_for(hold, std::chrono::seconds(30), [] { return Watch.Open; });
    }
  }
  return PlatformMidiSynth()->Render(out, frames);
}

MidiSynthFunctions WatchedSynth() {
  MidiSynthFunctions f = *PlatformMidiSynth();
  f.Render = WatchedRender;
  return f;
}

// Waits (for a bounded time) until the condition holds; whether it did.
template <typename Fn>
bool Eventually(Fn condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// A start renders nothing on the caller's thread: it returns at once, the music counts as
// playing, and the first sound is made by the worker's passes.
TEST_F(MusicTest, StartRendersNothingOnTheCallersThread) {
  static MidiSynthFunctions watched = WatchedSynth();
  Watch.CallerFrames = 0;
  SetMusicSynthBackEnd(&watched);
  int h = Load(OneNote(69, 1.0, Organ));
  // Renders are the caller's while StartMusic runs; the passes below stand for the worker.
  Watch.Caller = std::this_thread::get_id();
  ASSERT_EQ(StartMusic(h, PlayType_Back), 0);
  EXPECT_EQ(0, Watch.CallerFrames.load());
  EXPECT_EQ(IsMusicPlaying(h), 1);
  EXPECT_EQ(GetMusicPlayTime(h), 0);
  Watch.Caller = std::thread::id();
  Play(0.5);
  EXPECT_NEAR(GetMusicPlayTime(h), 490, 15);
  ExpectPitch(FromOnset(), 0.1, 0.45, 440);
  HaltMusic(h);
  SetMusicSynthBackEnd(nullptr);
}

// With the worker on its own thread, its first render of a music can take long (a file with
// a great many notes at its start): the program goes on meanwhile, and may halt the music
// and start it again, without waiting for it.
class MusicWorkerTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    SetUseSilentSoundOutput(1);
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> hold(Watch.Mutex);
      Watch.Open = true;
      Watch.Changed.notify_all();
    }
    EngineTest::TearDown();
    SetMusicSynthBackEnd(nullptr);
    SetUseSilentSoundOutput(0);
  }
};

TEST_F(MusicWorkerTest, TheProgramGoesOnWhileTheWorkerRenders) {
  Start();
  ASSERT_EQ(1, IsSoundWorkerThreadRunning());
  static MidiSynthFunctions watched = WatchedSynth();
  Watch.Caller = std::this_thread::get_id();
  Watch.CallerFrames = 0;
  Watch.WorkerFrames = 0;
  Watch.Armed = true;
  Watch.Entered = Watch.Open = false;
  SetMusicSynthBackEnd(&watched);
  std::string note = OneNote(69, 1.0, Organ);
  int h = LoadMusicFromImage(note.data(), static_cast<int>(note.size()));
  ASSERT_GE(h, 0);
  ASSERT_EQ(StartMusic(h, PlayType_Loop), 0);
  {
    std::unique_lock<std::mutex> hold(Watch.Mutex);
    ASSERT_TRUE(Watch.Changed.wait_for(hold, std::chrono::seconds(30), [] { return Watch.Entered; }))
        << "the worker never rendered the music";
  }
  // The worker is held inside its first render; nothing here waits for it.
  EXPECT_EQ(IsMusicPlaying(h), 1);
  EXPECT_EQ(GetMusicPlayTime(h), 0);
  EXPECT_EQ(PumpWindowMessages(), 0);
  EXPECT_EQ(HaltMusic(h), 0);
  EXPECT_EQ(IsMusicPlaying(h), 0);
  ASSERT_EQ(StartMusic(h, PlayType_Loop), 0);
  EXPECT_EQ(IsMusicPlaying(h), 1);
  {
    std::lock_guard<std::mutex> hold(Watch.Mutex);
    Watch.Open = true;
    Watch.Changed.notify_all();
  }
  // Then the music is heard: its play time moves on.
  EXPECT_TRUE(Eventually([&] { return GetMusicPlayTime(h) > 100; })) << GetMusicPlayTime(h);
  EXPECT_EQ(0, Watch.CallerFrames.load());
  EXPECT_GT(Watch.WorkerFrames.load(), 0);
  EXPECT_EQ(HaltMusic(h), 0);
  EXPECT_EQ(DeleteMusic(h), 0);
}

// ---------------------------------------------------------------- Against the synthesizer on its own

// Against the fluidsynth command rendering the same file with the same SoundFont, gain,
// reverb and chorus on its own: what the output mixed, at the test's clock, so that no
// stall of a loaded machine can change what was played.
TEST_F(MusicTest, MatchesTheSynthesizerOnItsOwn) {
  if (soundtest::Shell("command -v fluidsynth >/dev/null 2>&1") != 0) GTEST_SKIP() << "the fluidsynth command is missing";
  std::string notes = Event(0, {0xC0, 0}) + Event(0, {0x90, 69, 100}) + Event(0, {0x90, 76, 90}) +
                      Event(480, {0x80, 69, 64}) + Event(0, {0x90, 72, 80}) + Event(240, {0x80, 76, 0}) +
                      Event(240, {0x80, 72, 0}) + EndOfTrack();
  std::string midi = File(1, 480, {Tempo(0, 500000) + EndOfTrack(), notes});
  WriteWholeFile(Folder + "/tune.mid", midi);
  ASSERT_EQ(soundtest::Shell("fluidsynth -n -i -q -F '" + Folder + "/reference.raw' -T raw -O s16 -E little -r 44100 " +
                             "-g 0.2 -R 1 -C 1 '" + PlatformDefaultSoundFont() + "' '" + Folder +
                             "/tune.mid' >/dev/null 2>&1"),
            0);
  int h = Load(midi);
  ASSERT_GE(h, 0);
  ASSERT_EQ(StartMusic(h, PlayType_Back), 0);
  for (int step = 0; step < 100 && IsMusicPlaying(h) == 1; ++step) Play(0.1);
  EXPECT_EQ(IsMusicPlaying(h), 0) << "still playing after ten seconds of a two-second tune";
  Play(0.2);

  std::string reference = ReadWholeFile(Folder + "/reference.raw");
  ASSERT_GT(reference.size(), 4u * 44100 / 2);
  auto samples = [](const std::string& bytes) {
    std::vector<int16_t> s(bytes.size() / 2);
    for (size_t i = 0; i < s.size(); ++i)
      s[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
    return s;
  };
  std::vector<int16_t> a = Played, b = samples(reference);
  // Both start with the same attack: line them up where the sound first stands out.
  auto onset = [](const std::vector<int16_t>& s) {
    size_t i = 0;
    while (i < s.size() && std::abs(s[i]) < 200) ++i;
    return i & ~static_cast<size_t>(1);
  };
  size_t oa = onset(a), ob = onset(b);
  ASSERT_LT(oa, a.size());
  ASSERT_LT(ob, b.size());
  // The engine's music ends where the file ends and what rings has died away; the command
  // goes on with near silence for a while. The engine's share must cover the file.
  size_t n = std::min(a.size() - oa, b.size() - ob);
  ASSERT_GE(n, 2u * 44100);
  double diff = 0, signal = 0;
  int largest = 0;
  for (size_t i = 0; i < n; ++i) {
    int d = a[oa + i] - b[ob + i];
    diff += static_cast<double>(d) * d;
    signal += static_cast<double>(b[ob + i]) * b[ob + i];
    largest = std::max(largest, std::abs(d));
  }
  EXPECT_GT(std::sqrt(signal / n), 100);  // not silent
  EXPECT_LT(std::sqrt(diff / n), 0.01 * std::sqrt(signal / n));
  EXPECT_LE(largest, 8);  // the synthesizer's dither and rounding
}

}  // namespace
