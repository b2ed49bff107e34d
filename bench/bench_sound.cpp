// Sound: decoding 30 s of Ogg Vorbis to PCM through the converter against libvorbisfile
// used directly on the same bytes (the ratio is the converter's overhead); playing the same
// file as a stream sound, the sound worker refilling its ring pass by pass while a clock
// moves the silent output on by 10 ms per pass (the whole stream path: worker pass, ring,
// converter), against the same libvorbisfile decoding; and mixing 16 voices for one second
// of output against a plain loop of SDL_MixAudioFormat over the same buffers. The Vorbis
// file is made with libvorbisenc in the set-up. At the end the ratios (ours / reference, by
// CPU time) are printed.
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>
#include <vorbis/vorbisenc.h>
#include <vorbis/vorbisfile.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <filesystem>
#include <fstream>

#include "Ulmox.h"
#include "UmFile.h"
#include "UmMemory.h"
#include "UmSound.h"
#include "UmSoundDevice.h"
#include "UmSoundConvert.h"
#include "UmSoundMixer.h"
#include "../tests/VorbisEncode.h"

namespace {

constexpr int Rate = 44100;
constexpr int Voices = 16;

// 30 seconds of a stereo chord with a slow sweep, encoded at quality 0.4.
const std::string& VorbisFile() {
  static std::string out;
  if (!out.empty()) return out;
  const int frames = Rate * 30;
  std::vector<int16_t> pcm(static_cast<size_t>(frames) * 2);
  for (int i = 0; i < frames; ++i) {
    double t = static_cast<double>(i) / Rate;
    double sweep = 220 + 40 * std::sin(t * 0.5);
    pcm[static_cast<size_t>(i) * 2] = static_cast<int16_t>(32767 * (0.3 * std::sin(2 * M_PI * sweep * t) + 0.2 * std::sin(2 * M_PI * 330 * t)));
    pcm[static_cast<size_t>(i) * 2 + 1] =
        static_cast<int16_t>(32767 * (0.3 * std::sin(2 * M_PI * 277 * t) + 0.2 * std::sin(2 * M_PI * sweep * 2 * t)));
  }
  out = EncodeVorbis(pcm, 2, Rate, 0.4f);
  return out;
}

void BM_VorbisDecode_Ulmox(benchmark::State& state) {
  const std::string& file = VorbisFile();
  for (auto _ : state) {
    void* memory = OpenMemoryStream(file.data(), file.size());
    StreamData source = {MemoryStreamFunctions, memory};
    SoundConverter converter;
    if (SetupConverter(&converter, &source, 0, 2, 0) != 0) {
      state.SkipWithError("converter refused the file");
      break;
    }
    WAVEFORMATEX format;
    void* pcm = nullptr;
    int bytes = 0;
    ConvertAllFast(&converter, &format, &pcm, &bytes);
    benchmark::DoNotOptimize(pcm);
    UM_FREE(pcm);
    CloseConverter(&converter);
    CloseMemoryStream(memory);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * Rate * 30 * 4);
}

struct MemoryReader {
  const std::string* Data;
  size_t Position;
};
size_t ReadMemory(void* out, size_t size, size_t count, void* source) {
  MemoryReader* r = static_cast<MemoryReader*>(source);
  size_t bytes = size * count, left = r->Data->size() - r->Position;
  if (bytes > left) bytes = left;
  memcpy(out, r->Data->data() + r->Position, bytes);
  r->Position += bytes;
  return bytes / size;
}
int SeekMemory(void* source, ogg_int64_t offset, int whence) {
  MemoryReader* r = static_cast<MemoryReader*>(source);
  ogg_int64_t base = whence == SEEK_CUR ? static_cast<ogg_int64_t>(r->Position)
                     : whence == SEEK_END ? static_cast<ogg_int64_t>(r->Data->size()) : 0;
  if (base + offset < 0 || base + offset > static_cast<ogg_int64_t>(r->Data->size())) return -1;
  r->Position = static_cast<size_t>(base + offset);
  return 0;
}
long TellMemory(void* source) { return static_cast<long>(static_cast<MemoryReader*>(source)->Position); }

// The library on its own: the total, one buffer of that size, ov_read until the end.
void BM_VorbisDecode_Vorbisfile(benchmark::State& state) {
  const std::string& file = VorbisFile();
  for (auto _ : state) {
    MemoryReader reader = {&file, 0};
    OggVorbis_File vf;
    ov_callbacks callbacks = {ReadMemory, SeekMemory, nullptr, TellMemory};
    if (ov_open_callbacks(&reader, &vf, nullptr, 0, callbacks) != 0) {
      state.SkipWithError("libvorbisfile refused the file");
      break;
    }
    size_t total = static_cast<size_t>(ov_pcm_total(&vf, -1)) * 4;
    std::vector<char> pcm(total);
    size_t filled = 0;
    int link = 0;
    while (filled < total) {
      long got = ov_read(&vf, pcm.data() + filled, static_cast<int>(std::min<size_t>(total - filled, 4096)), 0, 2, 1, &link);
      if (got <= 0) break;
      filled += static_cast<size_t>(got);
    }
    benchmark::DoNotOptimize(pcm.data());
    ov_clear(&vf);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * Rate * 30 * 4);
}

// The stream path: the engine with its silent output on a clock of our own.
int64_t StreamClock = 0;
int64_t ReadStreamClock() { return StreamClock; }

void BM_StreamRefill_Ulmox(benchmark::State& state) {
  const std::string& file = VorbisFile();
  std::string folder = (std::filesystem::temp_directory_path() / "ulmox-bench-stream").string();
  std::filesystem::create_directories(folder);
  std::string path = folder + "/stream.ogg";
  std::ofstream(path, std::ios::binary).write(file.data(), static_cast<std::streamsize>(file.size()));
  SetLogFolder(folder.c_str());
  SetRunWithoutWindow(1);
  SetRunWithoutGraphics(1);
  SetRunWithoutInput(1);
  SetUseSilentSoundOutput(1);
  SetSoundWorkerThread(0);
  SetSilentOutputClock(ReadStreamClock);
  if (InitializeEngine() != 0) {
    state.SkipWithError("the engine did not start");
    return;
  }
  SetSoundDataType(2);
  int h = LoadSoundFromFile(path.c_str(), 1, -1);
  if (h < 0) state.SkipWithError("the stream did not load");
  for (auto _ : state) {
    if (h < 0) break;
    StartSound(h, PlayType_Back, 1);
    while (IsSoundPlaying(h) == 1) {
      StreamClock += 10000;
      RunSoundWorkerPass();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * Rate * 30 * 4);
  TerminateEngine();
  SetSilentOutputClock(nullptr);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

// Sixteen stereo 16-bit voices of two seconds each, at the output rate.
struct VoiceData {
  std::vector<std::vector<int16_t>> Samples;
  VoiceData() : Samples(Voices) {
    for (int v = 0; v < Voices; ++v) {
      Samples[v].resize(static_cast<size_t>(Rate) * 2 * 2);
      for (int i = 0; i < Rate * 2; ++i) {
        int16_t s = static_cast<int16_t>(8000 * std::sin(2 * M_PI * (200 + 37 * v) * i / Rate));
        Samples[v][2 * i] = s;
        Samples[v][2 * i + 1] = static_cast<int16_t>(-s);
      }
    }
  }
};
const VoiceData& GetVoices() {
  static VoiceData data;
  return data;
}

void MixWithUlmox(benchmark::State& state, int sourceRate) {
  const VoiceData& data = GetVoices();
  MixVoice voices[Voices];
  MixVoice* list[Voices];
  for (int v = 0; v < Voices; ++v) {
    voices[v] = MixVoice{};
    voices[v].Samples = reinterpret_cast<const uint8_t*>(data.Samples[v].data());
    voices[v].Frames = Rate * 2;
    voices[v].Channels = 2;
    voices[v].Bits = 16;
    voices[v].SourceRate = sourceRate;
    voices[v].Looping = 1;
    MixComputeGains(&voices[v], -100 * v, -100 * v, 0);
    list[v] = &voices[v];
  }
  std::vector<int16_t> out(1024 * 2);
  for (auto _ : state) {
    for (int v = 0; v < Voices; ++v) {
      voices[v].Playing = 1;
      voices[v].Position = 0;
    }
    // One second in device-sized runs, as the callback does it.
    for (int done = 0; done < Rate; done += 1024) {
      int frames = Rate - done < 1024 ? Rate - done : 1024;
      MixVoices(list, Voices, out.data(), frames, Rate);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * Rate);
}

void BM_Mix16Voices_Ulmox(benchmark::State& state) { MixWithUlmox(state, Rate); }
void BM_Mix16Voices_Ulmox_Resampled(benchmark::State& state) { MixWithUlmox(state, 22050); }

void BM_Mix16Voices_SdlMixAudioFormat(benchmark::State& state) {
  const VoiceData& data = GetVoices();
  std::vector<int16_t> out(1024 * 2);
  for (auto _ : state) {
    for (int done = 0; done < Rate; done += 1024) {
      int frames = Rate - done < 1024 ? Rate - done : 1024;
      memset(out.data(), 0, static_cast<size_t>(frames) * 4);
      for (int v = 0; v < Voices; ++v) {
        SDL_MixAudioFormat(reinterpret_cast<Uint8*>(out.data()),
                           reinterpret_cast<const Uint8*>(data.Samples[v].data() + static_cast<size_t>(done) * 2),
                           AUDIO_S16SYS, static_cast<Uint32>(frames) * 4, SDL_MIX_MAXVOLUME - v * 4);
      }
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * Rate);
}

BENCHMARK(BM_VorbisDecode_Ulmox)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VorbisDecode_Vorbisfile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamRefill_Ulmox)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mix16Voices_Ulmox)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Mix16Voices_Ulmox_Resampled)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Mix16Voices_SdlMixAudioFormat)->Unit(benchmark::kMicrosecond);

// Keeps each run's CPU time per iteration so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> Times;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.iterations > 0) Times[run.benchmark_name()] = run.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto ratio = [&](const char* ours, const char* reference) {
    auto a = reporter.Times.find(ours), b = reporter.Times.find(reference);
    if (a != reporter.Times.end() && b != reporter.Times.end() && b->second > 0)
      printf("ratio %s / %s = %.2f\n", ours, reference, a->second / b->second);
  };
  ratio("BM_VorbisDecode_Ulmox", "BM_VorbisDecode_Vorbisfile");
  ratio("BM_StreamRefill_Ulmox", "BM_VorbisDecode_Vorbisfile");
  ratio("BM_Mix16Voices_Ulmox", "BM_Mix16Voices_SdlMixAudioFormat");
  ratio("BM_Mix16Voices_Ulmox_Resampled", "BM_Mix16Voices_SdlMixAudioFormat");
  return 0;
}
