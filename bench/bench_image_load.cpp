// Decoding a 1920 x 1080 PNG and JPEG through LoadRawImage against SDL2_image's IMG_Load of
// the same bytes. Both read from memory, so only decoding is measured. The pictures are
// written by the engine's own writers in the set-up.
#include <SDL2/SDL.h>
#include <SDL2/SDL_image.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "UmBaseImage.h"
#include "UmImageLoad.h"

namespace {

// Compares two decoders on one shared pair of encoded pictures. GetPictures builds the pair on its
// first call and keeps it in memory, and the benchmark wrappers hand one of the two byte vectors
// to a decode loop. Because the wrapper fetches the bytes before the loop starts, building them is
// not timed. Both loops also free the image in each iteration, so release counts equally on each
// side.
struct Pictures {
  std::vector<char> Png;
  std::vector<char> Jpeg;
};

// Returns an empty vector when the file cannot be opened, the same result as for an empty file.
std::vector<char> ReadFile(const std::string& path) {
  std::vector<char> bytes;
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) return bytes;
  char buffer[65536];
  size_t got;
  while ((got = fread(buffer, 1, sizeof(buffer), file)) > 0) bytes.insert(bytes.end(), buffer, buffer + got);
  fclose(file);
  return bytes;
}

// A photo-like picture: smooth gradients, a few shapes and some noise, with alpha.
const Pictures& GetPictures() {
  static Pictures pictures;
  // A non-empty Png marks the pair as built, so later benchmarks and repeated calls reuse the same
  // bytes.
  if (!pictures.Png.empty()) return pictures;
  RawImage image = {};
  CreateArgb8Image(1920, 1080, &image);
  uint32_t seed = 12345;
  for (int y = 0; y < image.Height; ++y) {
    uint8_t* row = image.Pixels + y * image.Pitch;
    for (int x = 0; x < image.Width; ++x) {
      // The fixed seed and wrapping unsigned arithmetic give the same noise on every run.
      seed = seed * 1103515245 + 12345;
      // Four bits give 0 to 15, shifted to -8 to 7.
      int noise = static_cast<int>((seed >> 16) & 15) - 8;
      int dx = x - 960, dy = y - 540;
      // Odd bands of squared distance are brightened: 70 pixels from the centre gives 4900 / 4000
      // = 1, so 40; 100 pixels gives 2, so 0.
      int ring = ((dx * dx + dy * dy) / 4000) & 1 ? 40 : 0;
      row[x * 4 + 0] = static_cast<uint8_t>(std::clamp(x * 255 / 1920 + noise, 0, 255));
      row[x * 4 + 1] = static_cast<uint8_t>(std::clamp(y * 255 / 1080 + ring + noise, 0, 255));
      row[x * 4 + 2] = static_cast<uint8_t>(std::clamp((x + y) * 255 / 3000 + noise, 0, 255));
      row[x * 4 + 3] = static_cast<uint8_t>(x < 200 ? x : 255);
    }
  }
  // The process id keeps simultaneous runs from overwriting each other's files.
  std::string dir = "/tmp/ulmox_bench_image_load_" + std::to_string(getpid());
  std::string png = dir + ".png", jpeg = dir + ".jpg";
  SaveRawImagePng(png.c_str(), &image, 6);
  SaveRawImageJpeg(jpeg.c_str(), &image, 90);
  ReleaseRawImage(&image);
  pictures.Png = ReadFile(png);
  pictures.Jpeg = ReadFile(jpeg);
  remove(png.c_str());
  remove(jpeg.c_str());
  return pictures;
}

void DecodeUlmox(benchmark::State& state, const std::vector<char>& bytes) {
  for (auto _ : state) {
    RawImage image = {};
    if (LoadRawImage(nullptr, nullptr, bytes.data(), bytes.size(), ImageSourceKind_Memory, 0, 0, &image, nullptr) != 0) {
      state.SkipWithError("decode failed");
      // SkipWithError does not leave the loop by itself.
      break;
    }
    benchmark::DoNotOptimize(image.Pixels);
    ReleaseRawImage(&image);
  }
}

void DecodeSdlImage(benchmark::State& state, const std::vector<char>& bytes) {
  for (auto _ : state) {
    // The final 1 makes IMG_Load_RW close the stream, even on failure, so each iteration needs a
    // new one.
    SDL_Surface* surface = IMG_Load_RW(SDL_RWFromConstMem(bytes.data(), static_cast<int>(bytes.size())), 1);
    if (surface == nullptr) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(surface->pixels);
    SDL_FreeSurface(surface);
  }
}

void BM_Png_Ulmox(benchmark::State& state) { DecodeUlmox(state, GetPictures().Png); }
void BM_Png_SdlImage(benchmark::State& state) { DecodeSdlImage(state, GetPictures().Png); }
void BM_Jpeg_Ulmox(benchmark::State& state) { DecodeUlmox(state, GetPictures().Jpeg); }
void BM_Jpeg_SdlImage(benchmark::State& state) { DecodeSdlImage(state, GetPictures().Jpeg); }

BENCHMARK(BM_Png_Ulmox)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Png_SdlImage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Jpeg_Ulmox)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Jpeg_SdlImage)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Loading the codecs here keeps that cost out of the first timed decode.
  IMG_Init(IMG_INIT_PNG | IMG_INIT_JPG);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  IMG_Quit();
  return 0;
}
