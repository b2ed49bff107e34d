// MIDI music: the CPU it takes to play a busy multi-track file through the engine (the file
// check, the synthesizer rendering into a stream voice, the sound worker's refills and the
// output's mixing, on the silent output at a clock moved here) against FluidSynth's own
// fast render of the same file (its player driven by fluid_synth_write_s16 in a loop of
// 64-frame blocks, as its file renderer does), with the same SoundFont and settings.
// Both are measured per second of music rendered (items = frames). At the end the ratio
// (ours / FluidSynth, CPU time per frame) is printed, with the machine's load.
#include <benchmark/benchmark.h>
#include <fluidsynth.h>
#include <stdlib.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "PlatformMidi.h"
#include "UmMusic.h"
#include "UmSound.h"
#include "UmSoundDevice.h"
#include "Ulmox.h"
#include "../tests/MidiWrite.h"

namespace {

using namespace midiwrite;

constexpr int Rate = 44100;
constexpr int Seconds = 8;

// Fifteen melodic tracks on their own channels and programs and a drum track: sixteenth
// notes at 120 quarter notes a minute, chords of three on every other track, controllers
// and pitch bends along the way.
const std::string& BusyFile() {
  static std::string file;
  if (!file.empty()) return file;
  std::vector<std::string> tracks = {Tempo(0, 500000) + EndOfTrack()};
  const int division = 480, step = division / 4, steps = Seconds * 8;
  for (int t = 0; t < 16; ++t) {
    int channel = t < 15 ? (t < 9 ? t : t + 1) : 9;
    std::string e = Event(0, {0xC0 | channel, (t * 7) % 96}) + Event(0, {0xB0 | channel, 7, 90});
    for (int i = 0; i < steps; ++i) {
      int note = channel == 9 ? 35 + (i * 3 + t) % 12 : 40 + (t * 5 + i * 7) % 36;
      int chord = channel != 9 && t % 2 == 0;
      e += Event(0, {0x90 | channel, note, 70 + i % 40});
      if (chord) e += Event(0, {0x90 | channel, note + 4, 60}) + Event(0, {0x90 | channel, note + 7, 60});
      if (i % 8 == 0) e += Event(0, {0xE0 | channel, 0, 64 + (i % 16)});
      e += Event(step - 10, {0x80 | channel, note, 40});
      if (chord) e += Event(0, {0x80 | channel, note + 4, 40}) + Event(0, {0x80 | channel, note + 7, 40});
      e += Event(10, {0xB0 | channel, 1, i % 128});
    }
    tracks.push_back(e + EndOfTrack());
  }
  file = File(1, division, tracks);
  return file;
}

// The engine's synthesizer with a count of the frames it renders.
int64_t RenderedFrames = 0;
// Frames per iteration of the engine's run, which FluidSynth's run then renders too.
int64_t EngineFramesPerIteration = 0;
int CountingRender(int16_t* out, int frames) {
  int made = PlatformMidiSynth()->Render(out, frames);
  RenderedFrames += made;
  return made;
}
MidiSynthFunctions CountingSynth() {
  MidiSynthFunctions f = *PlatformMidiSynth();
  f.Render = CountingRender;
  return f;
}

int64_t Now = 1000000;
int64_t Clock() { return Now; }
void DropFrames(void*, const int16_t* frames, int) { benchmark::DoNotOptimize(frames); }

void BM_BusyMidi_Ulmox(benchmark::State& state) {
  static MidiSynthFunctions counting = CountingSynth();
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  SetLogOutput(0);
  ChangeWindowMode(1);
  SetRunWithoutGraphics(1);
  SetUseSilentSoundOutput(1);
  SetSoundWorkerThread(0);
  SetSilentOutputClock(Clock);
  if (InitializeEngine() != 0) {
    state.SkipWithError("the engine does not start");
    return;
  }
  SetMusicSynthBackEnd(&counting);
  SetSilentOutputCapture(DropFrames, nullptr);  // the output mixes what it plays
  const std::string& file = BusyFile();
  int music = LoadMusicFromImage(file.data(), static_cast<int>(file.size()));
  // The synthesizer and its SoundFont are made by the first start, outside the measure.
  StartMusic(music, PlayType_Back);
  HaltMusic(music);
  RenderedFrames = 0;
  for (auto _ : state) {
    StartMusic(music, PlayType_Back);
    while (IsMusicPlaying(music) == 1) {
      Now += 10000;
      RunSoundWorkerPass();
    }
  }
  state.SetItemsProcessed(RenderedFrames);
  EngineFramesPerIteration = RenderedFrames / static_cast<int64_t>(state.iterations());
  state.counters["frames/iter"] = static_cast<double>(EngineFramesPerIteration);
  SetSilentOutputCapture(nullptr, nullptr);
  TerminateEngine();
  SetMusicSynthBackEnd(nullptr);
}

void BM_BusyMidi_FluidSynthFastRender(benchmark::State& state) {
  fluid_set_log_function(FLUID_WARN, nullptr, nullptr);
  fluid_settings_t* settings = new_fluid_settings();
  fluid_settings_setnum(settings, "synth.sample-rate", Rate);
  fluid_settings_setnum(settings, "synth.gain", 0.2);
  fluid_settings_setint(settings, "synth.reverb.active", 1);
  fluid_settings_setint(settings, "synth.chorus.active", 1);
  fluid_settings_setint(settings, "synth.lock-memory", 0);
  fluid_settings_setstr(settings, "player.timing-source", "sample");
  fluid_synth_t* synth = new_fluid_synth(settings);
  if (fluid_synth_sfload(synth, PlatformDefaultSoundFont(), 1) == FLUID_FAILED) {
    state.SkipWithError("no SoundFont");
    return;
  }
  const std::string& file = BusyFile();
  std::vector<int16_t> block(64 * 2);
  int64_t frames = 0;
  for (auto _ : state) {
    fluid_synth_system_reset(synth);
    fluid_player_t* player = new_fluid_player(synth);
    fluid_player_add_mem(player, file.data(), file.size());
    fluid_player_play(player);
    // As long as the engine renders: the file, and the notes ringing out after it.
    int64_t target = EngineFramesPerIteration > 0 ? EngineFramesPerIteration : static_cast<int64_t>(Seconds + 2) * Rate;
    for (int64_t done = 0; done < target; done += 64) {
      fluid_synth_write_s16(synth, 64, block.data(), 0, 2, block.data(), 1, 2);
      benchmark::DoNotOptimize(block.data());
    }
    frames += target;
    delete_fluid_player(player);
  }
  state.SetItemsProcessed(frames);
  state.counters["frames/iter"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
  delete_fluid_synth(synth);
  delete_fluid_settings(settings);
}

BENCHMARK(BM_BusyMidi_Ulmox)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_BusyMidi_FluidSynthFastRender)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Keeps each run's CPU time per frame so the ratio can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> CpuPerFrame;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto frames = run.counters.find("frames/iter");
      if (run.iterations > 0 && frames != run.counters.end() && frames->second.value > 0)
        CpuPerFrame[run.run_name.function_name] = run.GetAdjustedCPUTime() / frames->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto a = reporter.CpuPerFrame.find("BM_BusyMidi_Ulmox");
  auto b = reporter.CpuPerFrame.find("BM_BusyMidi_FluidSynthFastRender");
  if (a != reporter.CpuPerFrame.end() && b != reporter.CpuPerFrame.end())
    printf("ratio BM_BusyMidi_Ulmox / BM_BusyMidi_FluidSynthFastRender (CPU per frame) = %.3f\n", a->second / b->second);
  if (FILE* load = fopen("/proc/loadavg", "r")) {
    char text[128] = "";
    if (fgets(text, sizeof(text), load) != nullptr) printf("load average: %s", text);
    fclose(load);
  }
  return 0;
}
