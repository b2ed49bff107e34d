// ----------------------------------------------------------------------------
// Example: a sound file decoded to PCM and played through the audio device.
//
// Initialise: the sound converter and the audio output (a silent one when there is no
// device). Update: decode the file named on the command line (WAVE, Ogg Vorbis or MP3) or,
// without one, a half-second tone made here as a WAVE image; copy the PCM into a voice
// through lock and unlock, play it panned from left to right, and wait until it ends.
// Shut down: release the voice, close the output.
// ----------------------------------------------------------------------------
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "UmSoundDevice.h"
#include "UmBaseFunc.h"
#include "UmFile.h"
#include "UmMemory.h"
#include "UmSoundConvert.h"
#include "UmSystem.h"

// A mono 16-bit WAVE image of a 440 Hz tone.
static std::vector<uint8_t> MakeTone(int rate, int frames) {
  std::vector<uint8_t> file(44 + static_cast<size_t>(frames) * 2);
  auto put32 = [&](size_t at, uint32_t v) { for (int i = 0; i < 4; ++i) file[at + i] = static_cast<uint8_t>(v >> (8 * i)); };
  auto put16 = [&](size_t at, int v) { file[at] = static_cast<uint8_t>(v); file[at + 1] = static_cast<uint8_t>(v >> 8); };
  memcpy(file.data(), "RIFF", 4);
  put32(4, static_cast<uint32_t>(file.size() - 8));
  memcpy(file.data() + 8, "WAVEfmt ", 8);
  put32(16, 16);
  put16(20, 1);
  put16(22, 1);
  put32(24, static_cast<uint32_t>(rate));
  put32(28, static_cast<uint32_t>(rate * 2));
  put16(32, 2);
  put16(34, 16);
  memcpy(file.data() + 36, "data", 4);
  put32(40, static_cast<uint32_t>(frames * 2));
  for (int i = 0; i < frames; ++i) put16(44 + static_cast<size_t>(i) * 2, static_cast<int>(8000 * std::sin(2 * M_PI * 440 * i / rate)));
  return file;
}

int main(int argc, char** argv) {
  // Initialise
  LoadSystemLibraries();
  InitializeFileAccess();
  StartSoundConversion();
  int opened = AudioOutputOpen(44100, 0);
  printf("audio output: %s\n", opened == 0 ? "device" : "silent (no device)");

  // Update: decode
  std::vector<uint8_t> image;
  if (argc > 1) {
    int64_t size = GetDataFileSize(argv[1]);
    if (size <= 0 || size > SoundConvertMaxBytes) {
      printf("cannot read %s\n", argv[1]);
      return 1;
    }
    image.resize(static_cast<size_t>(size));
    LoadWholeDataFile(argv[1], image.data(), size);
  } else {
    image = MakeTone(22050, 11025);
  }
  void* memory = OpenMemoryStream(image.data(), image.size());
  StreamData source = {MemoryStreamFunctions, memory};
  SoundConverter converter;
  WAVEFORMATEX format;
  void* pcm = nullptr;
  int bytes = 0;
  if (SetupConverter(&converter, &source, 0, 2, 0) != 0 || ConvertAllFast(&converter, &format, &pcm, &bytes) != 0) {
    printf("not a sound file this engine reads\n");
    return 1;
  }
  CloseConverter(&converter);
  CloseMemoryStream(memory);
  printf("%d channels, %u Hz, %d bits, %.2f s\n", format.nChannels, format.nSamplesPerSec, format.wBitsPerSample,
         static_cast<double>(bytes) / format.nAvgBytesPerSec);

  // Update: play
  AudioVoiceFormat voiceFormat = {format.nChannels, static_cast<int>(format.nSamplesPerSec), format.wBitsPerSample};
  AudioVoice* voice = AudioVoiceCreate(&voiceFormat, bytes);
  if (voice == nullptr) {
    printf("the device takes no voice of this format\n");
    return 1;
  }
  void *first, *second;
  int firstBytes, secondBytes;
  AudioVoiceLock(voice, 0, 0, &first, &firstBytes, &second, &secondBytes);
  memcpy(first, pcm, static_cast<size_t>(firstBytes));
  AudioVoiceUnlock(voice, first, firstBytes, second, secondBytes);
  UM_FREE(pcm);
  AudioVoicePlay(voice, 0);
  while (AudioVoiceIsPlaying(voice) == 1) {
    int cursor = 0;
    AudioVoiceGetPosition(voice, &cursor, nullptr);
    AudioVoiceSetPan(voice, static_cast<int>(-10000 + 20000.0 * cursor / bytes));
    SleepMs(20);
  }
  printf("played to the end\n");

  // Shut down
  AudioVoiceRelease(voice);
  AudioOutputClose();
  StopSoundConversion();
  TerminateFileAccess();
  return 0;
}
