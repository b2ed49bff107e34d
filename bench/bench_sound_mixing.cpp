// ----------------------------------------------------------------------------
// Mixing at real-time pace: 32 looping 16-bit stereo voices, each with its own volume and
// pan, played for 10 seconds through SDL's disk audio driver (writing to /dev/null at the
// pace of the clock). The figure is voice-seconds mixed per CPU-second of the whole process
// (CLOCK_PROCESS_CPUTIME_ID over the 10 s, every thread counted), reported as the manual
// time (CPU seconds) and the counter voice_s_per_cpu_s.
//
//   Engine            the engine's public calls: 32 sounds, SetSoundVolume, SetSoundPan,
//                     StartSound(Loop) (the engine's mixer behind the SDL output)
//   EngineResampled   the same with every voice at 22050 Hz (the resampling path)
//   SdlMixer          the peer: SDL_mixer over the same PCM, Mix_PlayChannel(loop) +
//                     Mix_Volume + Mix_SetPanning
//   PlainLoop         the machine's measure: an SDL callback with a plain -O3 loop that
//                     adds the same voices with the same gains
//
// The contenders run in rounds (ULMOX_BENCH_MIX_ROUNDS, 3 by default); at the end the
// ratios of the medians are printed: engine / peer in voice-seconds per CPU-second (above 1
// the engine does more work per CPU-second). ULMOX_BENCH_MIX_SECONDS shortens the runs.
// ----------------------------------------------------------------------------
#include <SDL2/SDL.h>
#include <SDL2/SDL_mixer.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <filesystem>
#include <fstream>

#include "Ulmox.h"

namespace {

constexpr int Rate = 44100;
constexpr int VoiceCount = 32;

double PlaySeconds() {
  const char* s = getenv("ULMOX_BENCH_MIX_SECONDS");
  return s != nullptr && atof(s) > 0 ? atof(s) : 10.0;
}

double ProcessCpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

// One second of a tone per voice, at the given rate; volume 0..255 and pan -255..255 each.
struct Voices {
  int SourceRate;
  std::vector<std::vector<int16_t>> Pcm;
  std::vector<int> Volume, Pan;
  explicit Voices(int rate) : SourceRate(rate), Pcm(VoiceCount), Volume(VoiceCount), Pan(VoiceCount) {
    for (int v = 0; v < VoiceCount; ++v) {
      Pcm[v].resize(static_cast<size_t>(rate) * 2);
      for (int i = 0; i < rate; ++i) {
        int16_t s = static_cast<int16_t>(3000 * std::sin(2 * M_PI * (110 + 23 * v) * i / rate));
        Pcm[v][2 * static_cast<size_t>(i)] = s;
        Pcm[v][2 * static_cast<size_t>(i) + 1] = static_cast<int16_t>(s / 2);
      }
      Volume[v] = 255 - v * 5;
      Pan[v] = (v * 37) % 511 - 255;
    }
  }
};

std::string Wave(const std::vector<int16_t>& pcm, int rate) {
  auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto le16 = [](uint32_t v) { return std::string{char(v), char(v >> 8)}; };
  std::string data(reinterpret_cast<const char*>(pcm.data()), pcm.size() * 2);
  return "RIFF" + le32(36 + static_cast<uint32_t>(data.size())) + "WAVEfmt " + le32(16) + le16(1) + le16(2) +
         le32(rate) + le32(rate * 4) + le16(4) + le16(16) + "data" + le32(static_cast<uint32_t>(data.size())) + data;
}

std::string MakeTempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ulmox-bench-mix-XXXXXX").string();
  return mkdtemp(pattern.data()) != nullptr ? pattern : std::string("/tmp");
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void UseDiskDriver() {
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
}

void Report(benchmark::State& state, double cpu) {
  state.SetIterationTime(cpu);
  state.counters["voice_s_per_cpu_s"] = VoiceCount * PlaySeconds() / cpu;
}

void RunEngine(benchmark::State& state, int sourceRate) {
  UseDiskDriver();
  Voices voices(sourceRate);
  std::string folder = MakeTempFolder();
  SetLogFolder(folder.c_str());
  SetRunWithoutWindow(1);
  SetRunWithoutGraphics(1);
  SetRunWithoutInput(1);
  if (InitializeEngine() != 0) {
    state.SkipWithError("the engine did not start");
    return;
  }
  std::vector<int> handles;
  for (int v = 0; v < VoiceCount; ++v) {
    std::string path = folder + "/v" + std::to_string(v) + ".wav";
    WriteFile(path, Wave(voices.Pcm[v], sourceRate));
    int h = LoadSoundFromFile(path.c_str(), 1, -1);
    SetSoundVolume(voices.Volume[v], h);
    SetSoundPan(voices.Pan[v], h);
    handles.push_back(h);
  }
  for (auto _ : state) {
    double start = ProcessCpuSeconds();
    for (int h : handles) StartSound(h, PlayType_Loop, 1);
    SDL_Delay(static_cast<Uint32>(PlaySeconds() * 1000));
    for (int h : handles) HaltSound(h);
    Report(state, ProcessCpuSeconds() - start);
  }
  TerminateEngine();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

void BM_Mix32Voices_Engine(benchmark::State& state) { RunEngine(state, Rate); }
void BM_Mix32Voices_EngineResampled(benchmark::State& state) { RunEngine(state, 22050); }

void BM_Mix32Voices_SdlMixer(benchmark::State& state) {
  UseDiskDriver();
  Voices voices(Rate);
  if (SDL_Init(SDL_INIT_AUDIO) != 0 || Mix_OpenAudio(Rate, AUDIO_S16SYS, 2, 1024) != 0) {
    state.SkipWithError("SDL_mixer did not open the device");
    return;
  }
  Mix_AllocateChannels(VoiceCount);
  std::vector<Mix_Chunk*> chunks;
  for (int v = 0; v < VoiceCount; ++v)
    chunks.push_back(Mix_QuickLoad_RAW(reinterpret_cast<Uint8*>(voices.Pcm[v].data()),
                                       static_cast<Uint32>(voices.Pcm[v].size() * 2)));
  for (auto _ : state) {
    double start = ProcessCpuSeconds();
    for (int v = 0; v < VoiceCount; ++v) {
      Mix_Volume(v, voices.Volume[v] * MIX_MAX_VOLUME / 255);
      int pan = voices.Pan[v];
      Mix_SetPanning(v, static_cast<Uint8>(pan > 0 ? 255 - pan : 255), static_cast<Uint8>(pan < 0 ? 255 + pan : 255));
      Mix_PlayChannel(v, chunks[v], -1);
    }
    SDL_Delay(static_cast<Uint32>(PlaySeconds() * 1000));
    Mix_HaltChannel(-1);
    Report(state, ProcessCpuSeconds() - start);
  }
  for (Mix_Chunk* c : chunks) Mix_FreeChunk(c);
  Mix_CloseAudio();
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

// The plain loop: fixed-point gains, voice by voice into 32-bit sums, clamped once.
struct PlainMix {
  const Voices* Data;
  int Gain[VoiceCount][2];
  int Position[VoiceCount];
  std::vector<int32_t> Sum;
};

void SDLCALL PlainCallback(void* context, Uint8* stream, int length) {
  PlainMix* m = static_cast<PlainMix*>(context);
  int16_t* out = reinterpret_cast<int16_t*>(stream);
  int frames = length / 4;
  int32_t* sum = m->Sum.data();
  for (int i = 0; i < frames * 2; ++i) sum[i] = 0;
  for (int v = 0; v < VoiceCount; ++v) {
    const int16_t* s = m->Data->Pcm[v].data();
    int total = m->Data->SourceRate, pos = m->Position[v], gl = m->Gain[v][0], gr = m->Gain[v][1];
    for (int i = 0; i < frames; ++i) {
      sum[2 * i] += (s[2 * pos] * gl) >> 15;
      sum[2 * i + 1] += (s[2 * pos + 1] * gr) >> 15;
      if (++pos == total) pos = 0;
    }
    m->Position[v] = pos;
  }
  for (int i = 0; i < frames * 2; ++i) out[i] = static_cast<int16_t>(sum[i] < -32768 ? -32768 : sum[i] > 32767 ? 32767 : sum[i]);
}

void BM_Mix32Voices_PlainLoop(benchmark::State& state) {
  UseDiskDriver();
  Voices voices(Rate);
  PlainMix mix = {};
  mix.Data = &voices;
  mix.Sum.resize(8192 * 2);
  for (int v = 0; v < VoiceCount; ++v) {
    double volume = voices.Volume[v] / 255.0, pan = voices.Pan[v] / 255.0;
    mix.Gain[v][0] = static_cast<int>(32768 * volume * (pan > 0 ? 1 - pan : 1));
    mix.Gain[v][1] = static_cast<int>(32768 * volume * (pan < 0 ? 1 + pan : 1));
  }
  SDL_AudioSpec want = {}, have = {};
  want.freq = Rate;
  want.format = AUDIO_S16SYS;
  want.channels = 2;
  want.samples = 1024;
  want.callback = PlainCallback;
  want.userdata = &mix;
  SDL_AudioDeviceID device = 0;
  if (SDL_Init(SDL_INIT_AUDIO) != 0 || (device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0)) == 0) {
    state.SkipWithError("SDL did not open the device");
    return;
  }
  for (auto _ : state) {
    double start = ProcessCpuSeconds();
    SDL_PauseAudioDevice(device, 0);
    SDL_Delay(static_cast<Uint32>(PlaySeconds() * 1000));
    SDL_PauseAudioDevice(device, 1);
    Report(state, ProcessCpuSeconds() - start);
  }
  SDL_CloseAudioDevice(device);
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

// The device alone: a callback that only writes silence (what every run above pays too).
void SDLCALL SilentCallback(void*, Uint8* stream, int length) { memset(stream, 0, static_cast<size_t>(length)); }

void BM_DeviceOnly(benchmark::State& state) {
  UseDiskDriver();
  SDL_AudioSpec want = {}, have = {};
  want.freq = Rate;
  want.format = AUDIO_S16SYS;
  want.channels = 2;
  want.samples = 1024;
  want.callback = SilentCallback;
  SDL_AudioDeviceID device = 0;
  if (SDL_Init(SDL_INIT_AUDIO) != 0 || (device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0)) == 0) {
    state.SkipWithError("SDL did not open the device");
    return;
  }
  for (auto _ : state) {
    double start = ProcessCpuSeconds();
    SDL_PauseAudioDevice(device, 0);
    SDL_Delay(static_cast<Uint32>(PlaySeconds() * 1000));
    SDL_PauseAudioDevice(device, 1);
    state.SetIterationTime(ProcessCpuSeconds() - start);
  }
  SDL_CloseAudioDevice(device);
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

int Rounds() {
  const char* s = getenv("ULMOX_BENCH_MIX_ROUNDS");
  return s != nullptr && atoi(s) > 0 ? atoi(s) : 3;
}

// The contenders run in rounds, one after another in each round, so that a slow spell of a
// shared machine falls on all of them; the figures are the medians over the rounds.
struct Contender {
  const char* Name;
  void (*Run)(benchmark::State&);
};
const Contender Contenders[] = {
    {"BM_DeviceOnly", BM_DeviceOnly},
    {"BM_Mix32Voices_Engine", BM_Mix32Voices_Engine},
    {"BM_Mix32Voices_EngineResampled", BM_Mix32Voices_EngineResampled},
    {"BM_Mix32Voices_SdlMixer", BM_Mix32Voices_SdlMixer},
    {"BM_Mix32Voices_PlainLoop", BM_Mix32Voices_PlainLoop},
};

void RegisterRounds() {
  for (int round = 0; round < Rounds(); ++round)
    for (const Contender& c : Contenders)
      benchmark::RegisterBenchmark((std::string(c.Name) + "/round:" + std::to_string(round)).c_str(), c.Run)
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, std::vector<double>> Cpu;  // by contender, one figure a round
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.iterations > 0 && !run.error_occurred) {
        std::string name = run.benchmark_name();
        Cpu[name.substr(0, name.find("/round:"))].push_back(run.GetAdjustedRealTime());
      }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RegisterRounds();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // The median CPU seconds of each contender's rounds (the manual time).
  auto cpu = [&](const char* name) {
    auto found = reporter.Cpu.find(name);
    if (found == reporter.Cpu.end() || found->second.empty()) return 0.0;
    std::vector<double> v = found->second;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  printf("medians of %d rounds, CPU ms per %.0f s: device alone %.1f, engine %.1f, SDL_mixer %.1f, plain loop %.1f\n",
         Rounds(), PlaySeconds(), cpu("BM_DeviceOnly"), cpu("BM_Mix32Voices_Engine"),
         cpu("BM_Mix32Voices_SdlMixer"), cpu("BM_Mix32Voices_PlainLoop"));
  double engine = cpu("BM_Mix32Voices_Engine"), resampled = cpu("BM_Mix32Voices_EngineResampled"),
         mixer = cpu("BM_Mix32Voices_SdlMixer"), plain = cpu("BM_Mix32Voices_PlainLoop");
  if (engine > 0 && mixer > 0)
    printf("ratio engine / SDL_mixer in voice-seconds per CPU-second = %.2f (goal >= 3)\n", mixer / engine);
  if (engine > 0 && plain > 0)
    printf("ratio engine / plain loop in voice-seconds per CPU-second = %.2f (goal >= 0.5)\n", plain / engine);
  if (engine > 0 && resampled > 0)
    printf("ratio resampled / native CPU = %.2f (goal <= 2)\n", resampled / engine);
  return 0;
}
