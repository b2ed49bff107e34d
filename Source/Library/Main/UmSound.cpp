// ----------------------------------------------------------------------------
// UmSound - the sound system: the audio output that sound buffers play through.
// Depends on: UmLog, PlatformAudio.
// ----------------------------------------------------------------------------
#include "UmSound.h"

#include "PlatformAudio.h"
#include "UmLog.h"

SoundSystemState SoundSystem;

namespace {
constexpr int SoundOutputRate = 44100;
}

int StartSoundSystem() {
  if (SoundSystem.Running) return -1;
  WriteLogLine("サウンドデバイスの初期化を行います\n");
  int opened = PlatformAudioOpen(SoundOutputRate);
  if (opened < 0) return WriteLogLine("サウンドデバイスの初期化に失敗しました\n");
  SoundSystem.NullOutput = opened == 1;
  if (SoundSystem.NullOutput) WriteLogLine("サウンドデバイスが開けないため、音を出さない出力を使用します\n");
  SoundSystem.OutputRate = PlatformAudioOutputRate();
  SoundSystem.Running = 1;
  WriteLogFormat("サウンドデバイスの初期化は正常に終了しました  サンプリングレート:%dHz\n", SoundSystem.OutputRate);
  return 0;
}

int StopSoundSystem() {
  if (!SoundSystem.Running) return -1;
  PlatformAudioClose();
  SoundSystem.Running = 0;
  SoundSystem.OutputRate = 0;
  SoundSystem.NullOutput = 0;
  WriteLogLine("サウンドデバイスの終了処理は正常に終了しました\n");
  return 0;
}
