// The archive block codec against zlib (level 6) and LZ4 HC (level 9) on a mixed corpus:
// text, generated game data, and a synthesised uncompressed WAV.
//
//   BM_DecodeUma/N and BM_Inflate/N : decoding speed, bytes/s of output (compare the two)
//   BM_CompressedSize/N             : counters uma, zlib6 and lz4hc9 with the compressed
//                                     sizes, and their ratios to the input
//   BM_ReadStoredEntry, BM_ReadPlainFile : a stored 64 MiB entry against read(2)
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <lz4hc.h>
#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "UmArchiveWriter.h"
#include "UmArchive_.h"
#include "UmMemory.h"

namespace {

// Generates three in-memory inputs, packs each with the archive's block coder and with zlib, then
// times unpacking, packing and entry reading beside library and system-call baselines. Corpus()
// does the generating and packing on first use, so the decode benchmarks start from ready buffers
// and pick a sample by their range argument. Big() does the like on disk, writing the same bytes
// as a plain file and as a stored archive entry, which the two read benchmarks stream in equal
// pieces. Fixed generator seeds keep the synthetic data repeatable, while the text sample depends
// on what the machine holds.
struct Sample {
  std::string Name;
  std::string Data;
  std::string Uma;   // EncodeUmaBlock
  std::string Zlib;  // compress2 level 6
};

// A file that cannot be opened yields an empty string, so MakeText simply gains nothing from it.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// 1 MiB of real text: this engine's sources, then license and copyright texts found on the
// machine; generated prose only if there is not enough.
std::string MakeText() {
  std::string text;
  std::vector<std::filesystem::path> roots = {std::filesystem::path(ULMOX_SOURCE_DIR) / "Source",
                                              "/usr/share/common-licenses", "/usr/share/doc"};
  std::vector<std::filesystem::path> files;
  for (const auto& root : roots) {
    std::error_code ec;
    // With the error code overload a missing root gives an end iterator instead of an exception,
    // and an error while stepping ends only that root's walk.
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      bool wanted = root.filename() != "doc" || it->path().filename() == "copyright";
      if (wanted && it->is_regular_file() && !it->is_symlink()) files.push_back(it->path());
    }
  }
  // Directory order is unspecified, so sorting is what fixes which files make up the first 1 MiB
  // on a given machine.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    if (text.size() >= (1u << 20)) break;
    text += ReadFile(f);
  }
  std::mt19937 rng(1);
  static const char* words[] = {"the", "player", "moves", "through", "a", "level", "while", "enemies",
                                "patrol", "and", "collect", "coins", "before", "time", "runs", "out"};
  while (text.size() < (1u << 20)) {  // a machine without documentation
    text += words[rng() % 16];
    text += rng() % 9 == 0 ? ".\n" : " ";
  }
  // Whole files and whole words are appended, so the text may overshoot; this cuts it to exactly
  // 1048576 bytes.
  text.resize(1u << 20);
  return text;
}

// Game-like binary data: a tile map, a sprite sheet with flat colours and gradients, and an
// entity table of little-endian records.
std::string MakeGameData() {
  std::mt19937 rng(2);
  std::string out;
  // 256 x 256 map of 16-bit tiles in rooms and corridors.
  for (int y = 0; y < 256; ++y) {
    for (int x = 0; x < 256; ++x) {
      // Every 16th column and every 12th row is wall, tile 1. Of the rest about one in 23 gets a
      // tile from 2 to 7 and the others stay 0, which leaves long runs of equal values. Wall tiles
      // draw nothing from the generator, so changing the wall test also shifts all the random data
      // after it.
      uint16_t tile = (x % 16 == 0 || y % 12 == 0) ? 1 : (rng() % 23 == 0 ? static_cast<uint16_t>(2 + rng() % 6) : 0);
      out.push_back(static_cast<char>(tile & 0xFF));
      out.push_back(static_cast<char>(tile >> 8));
    }
  }
  // 512 x 256 BGRA sprite sheet of 32 x 32 sprites: a flat body, a gradient, a transparent edge.
  for (int y = 0; y < 256; ++y) {
    for (int x = 0; x < 512; ++x) {
      // Sprites are numbered 16 to a row, 0 to 127. For x = 70, y = 40: sx = 6, sy = 8 and sprite
      // = 1 * 16 + 2 = 18. The squared distance from the centre is 100 + 64 = 164, below 196, so
      // the pixel is inside, with b = 666 mod 256 = 154, g = 64 and r = 198 + 6 = 204.
      int sx = x % 32, sy = y % 32, sprite = (y / 32) * 16 + x / 32;
      bool inside = (sx - 16) * (sx - 16) + (sy - 16) * (sy - 16) < 14 * 14;
      unsigned char b = inside ? static_cast<unsigned char>(sprite * 37) : 0;
      unsigned char g = inside ? static_cast<unsigned char>(sy * 8) : 0;
      unsigned char r = inside ? static_cast<unsigned char>(sprite * 11 + sx) : 0;
      unsigned char a = inside ? 255 : 0;
      out += {static_cast<char>(b), static_cast<char>(g), static_cast<char>(r), static_cast<char>(a)};
    }
  }
  // 20000 entity records: id, type, x, y (floats on a grid), flags, name.
  for (int i = 0; i < 20000; ++i) {
    // The fields add up to 32 bytes with no padding, so copying the struct raw puts no
    // indeterminate bytes into the sample; 20000 records give 640000 bytes. Keep that in mind when
    // adding a field.
    struct Record {
      uint32_t Id;
      uint16_t Type;
      uint16_t Flags;
      float X, Y;
      char Name[16];
    } rec = {static_cast<uint32_t>(i), static_cast<uint16_t>(rng() % 12), static_cast<uint16_t>(rng() % 4 == 0 ? 3 : 1),
             static_cast<float>(rng() % 256) * 16.0f, static_cast<float>(rng() % 256) * 16.0f, {}};
    // Name starts zeroed and snprintf writes only as far as its terminator, so the unused tail
    // stays zero. The longest result, such as slime_99, fits easily in 16 bytes.
    snprintf(rec.Name, sizeof(rec.Name), "%s_%d", (rng() % 2) ? "slime" : "bat", i % 100);
    out.append(reinterpret_cast<const char*>(&rec), sizeof(rec));
  }
  return out;
}

// 6 seconds of 44.1 kHz 16-bit stereo: a few notes with envelopes over a quiet noise floor.
std::string MakeWav() {
  const int rate = 44100, seconds = 6, channels = 2;
  const int frames = rate * seconds;
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0.0, 30.0);
  std::string pcm;
  pcm.reserve(static_cast<size_t>(frames) * channels * 2);
  const double notes[] = {261.63, 329.63, 392.00, 523.25, 440.00, 349.23};
  for (int i = 0; i < frames; ++i) {
    double t = static_cast<double>(i) / rate;
    // The note changes every half second, so the six notes play twice in six seconds. At t = 3.2
    // the index is 6 % 6 = 0, local is 0.2 and the envelope is exp(-1.2), about 0.30.
    int note = static_cast<int>(t * 2) % 6;
    double local = std::fmod(t, 0.5);
    double envelope = std::exp(-local * 6.0);
    double v = 9000.0 * envelope * std::sin(2 * M_PI * notes[note] * t) +
               3000.0 * envelope * std::sin(2 * M_PI * notes[note] * 2 * t);
    for (int c = 0; c < channels; ++c) {
      // The second channel is quieter and draws its own noise, so it is not an exact scaled copy
      // of the first. The two sine terms reach at most 12000 together, which leaves the clamp
      // below to catch only extreme noise.
      int s = static_cast<int>(std::lround(v * (c == 0 ? 1.0 : 0.8) + noise(rng)));
      s = s < -32768 ? -32768 : s > 32767 ? 32767 : s;
      // Low byte first, as WAV requires; a negative sample comes out in two's complement, so -2
      // becomes FE FF.
      pcm.push_back(static_cast<char>(s & 0xFF));
      pcm.push_back(static_cast<char>((s >> 8) & 0xFF));
    }
  }
  auto le32 = [](uint32_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)}; };
  auto le16 = [](uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
  // The header is 44 bytes. The RIFF size counts everything after its own first 8 bytes, hence 36
  // plus the sample data. Format 1 is PCM, the byte rate is 44100 * 2 * 2 = 176400 and a stereo
  // frame takes 4 bytes.
  std::string wav = "RIFF" + le32(static_cast<uint32_t>(36 + pcm.size())) + "WAVEfmt " + le32(16) + le16(1) +
                    le16(channels) + le32(rate) + le32(rate * channels * 2) + le16(channels * 2) + le16(16) + "data" +
                    le32(static_cast<uint32_t>(pcm.size()));
  return wav + pcm;
}

// The push order sets the benchmark arguments: 0 is text, 1 game data, 2 wav. The vector does not
// grow after the first call, so references into it stay valid for the whole run.
std::vector<Sample>& Corpus() {
  static std::vector<Sample> corpus;
  if (!corpus.empty()) return corpus;
  corpus.push_back({"text", MakeText(), "", ""});
  corpus.push_back({"game data", MakeGameData(), "", ""});
  corpus.push_back({"wav", MakeWav(), "", ""});
  for (Sample& s : corpus) {
    s.Uma.resize(UmaBlockBound(s.Data.size()));
    int64_t n = EncodeUmaBlock(s.Data.data(), s.Data.size(), s.Uma.data(), s.Uma.size());
    // The buffer is cut from its upper bound to the encoded length. A zero or negative result
    // becomes an empty string instead of being cast to a huge size.
    s.Uma.resize(n > 0 ? static_cast<size_t>(n) : 0);
    // zsize goes in as the buffer's capacity and comes back as the compressed length, which the
    // second resize uses.
    uLongf zsize = compressBound(static_cast<uLong>(s.Data.size()));
    s.Zlib.resize(zsize);
    compress2(reinterpret_cast<Bytef*>(s.Zlib.data()), &zsize, reinterpret_cast<const Bytef*>(s.Data.data()),
              static_cast<uLong>(s.Data.size()), 6);
    s.Zlib.resize(zsize);
  }
  return corpus;
}

void BM_DecodeUma(benchmark::State& state) {
  const Sample& s = Corpus()[static_cast<size_t>(state.range(0))];
  state.SetLabel(s.Name);
  std::vector<char> out(s.Data.size());
  for (auto _ : state) {
    int64_t n = DecodeUmaBlock(s.Uma.data(), s.Uma.size(), out.data(), out.size());
    if (n != static_cast<int64_t>(s.Data.size())) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  }
  // Comparing after the loop keeps the check out of the measured time; it covers the output of the
  // last iteration.
  if (memcmp(out.data(), s.Data.data(), s.Data.size()) != 0) state.SkipWithError("round trip differs");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.Data.size()));
}

void BM_Inflate(benchmark::State& state) {
  const Sample& s = Corpus()[static_cast<size_t>(state.range(0))];
  state.SetLabel(s.Name);
  std::vector<char> out(s.Data.size());
  for (auto _ : state) {
    // uncompress overwrites size with the length it produced, so the capacity has to be set again
    // for each iteration.
    uLongf size = static_cast<uLongf>(out.size());
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(s.Zlib.data()),
                   static_cast<uLong>(s.Zlib.size())) != Z_OK) {
      state.SkipWithError("inflate failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.Data.size()));
}

// Compressed sizes of the three coders; the time measured is EncodeUmaBlock's.
void BM_CompressedSize(benchmark::State& state) {
  size_t index = static_cast<size_t>(state.range(0));
  std::vector<const Sample*> samples;
  // An index past the last sample selects the whole corpus: with three samples, argument 3 reports
  // their totals under the label "all".
  if (index < Corpus().size()) {
    samples.push_back(&Corpus()[index]);
    state.SetLabel(Corpus()[index].Name);
  } else {
    for (const Sample& s : Corpus()) samples.push_back(&s);
    state.SetLabel("all");
  }
  double input = 0, uma = 0, zlib = 0, lz4 = 0;
  for (const Sample* s : samples) {
    input += static_cast<double>(s->Data.size());
    zlib += static_cast<double>(s->Zlib.size());
    std::string out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(s->Data.size()))), '\0');
    // LZ4 runs once, before the timed loop, because only its output size is wanted.
    lz4 += LZ4_compress_HC(s->Data.data(), out.data(), static_cast<int>(s->Data.size()), static_cast<int>(out.size()), 9);
  }
  for (auto _ : state) {
    // Starting from zero in each iteration keeps the counter at one pass's total, however many
    // iterations run.
    uma = 0;
    for (const Sample* s : samples) {
      std::string out(UmaBlockBound(s->Data.size()), '\0');
      uma += static_cast<double>(EncodeUmaBlock(s->Data.data(), s->Data.size(), out.data(), out.size()));
    }
  }
  state.counters["input"] = input;
  state.counters["uma"] = uma;
  state.counters["zlib6"] = zlib;
  state.counters["lz4hc9"] = lz4;
  state.counters["uma/lz4hc9"] = uma / lz4;
  state.counters["uma/input"] = uma / input;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input));
}

// A 64 MiB stored entry read in 64 KiB pieces against read(2) of the same bytes as a plain
// file (both from the page cache): what unscrambling and the entry stream cost.
struct BigFiles {
  std::string Dir;
  std::string Plain;
  std::string Archive;
  size_t Size = 64u << 20;
};

const BigFiles& Big() {
  static BigFiles files;
  // Dir doubles as the flag that the files have been built, so later calls return at once.
  if (!files.Dir.empty()) return files;
  files.Dir = (std::filesystem::temp_directory_path() / "ulmox_bench_archive").string();
  std::filesystem::create_directories(files.Dir);
  // Registered after the static object was constructed, this handler runs before its destructor,
  // so Dir is still readable when the folder is removed.
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(files.Dir, ignored);
  });
  files.Plain = files.Dir + "/big.bin";
  files.Archive = files.Dir + "/big.uma";
  std::string data(files.Size, '\0');
  std::mt19937 rng(9);
  for (size_t i = 0; i < data.size(); i += 4) {
    uint32_t v = rng();
    memcpy(&data[i], &v, 4);
  }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before anything reads it.
  std::ofstream(files.Plain, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  UmaWriter* w = UmaWriterCreate(6, nullptr, nullptr);
  UmaWriterAddFile(w, "big.bin", data.data(), data.size(), UmaWriterCompression_Store, nullptr);
  UmaWriterFinish(w);
  size_t size = 0;
  void* image = UmaWriterTakeImage(w, &size);
  std::ofstream(files.Archive, std::ios::binary).write(static_cast<const char*>(image), static_cast<std::streamsize>(size));
  // The image taken from the writer belongs to this function, which releases it with UM_FREE once
  // it is on disk.
  UM_FREE(image);
  UmaWriterDestroy(w);
  return files;
}

void BM_ReadStoredEntry(benchmark::State& state) {
  const BigFiles& f = Big();
  int archive = OpenArchiveByPath(f.Archive.c_str());
  std::vector<char> buffer(64 << 10);
  for (auto _ : state) {
    // The archive is opened once outside the loop, but opening and closing the entry is timed,
    // just as BM_ReadPlainFile times open and close.
    UmaArchiveStream* s = OpenArchiveEntry(archive, "big.bin", 0);
    size_t total = 0;
    for (size_t n; (n = ReadArchiveEntry(s, buffer.data(), buffer.size())) > 0;) total += n;
    CloseArchiveEntry(s);
    if (total != f.Size) state.SkipWithError("short read");
  }
  ReleaseArchive(archive);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.Size));
}

void BM_ReadPlainFile(benchmark::State& state) {
  const BigFiles& f = Big();
  std::vector<char> buffer(64 << 10);
  for (auto _ : state) {
    int fd = open(f.Plain.c_str(), O_RDONLY);
    size_t total = 0;
    // End of file and a read error both end the loop; the total tells them apart.
    for (ssize_t n; (n = read(fd, buffer.data(), buffer.size())) > 0;) total += static_cast<size_t>(n);
    close(fd);
    if (total != f.Size) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.Size));
}

}  // namespace

BENCHMARK(BM_ReadPlainFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadStoredEntry)->Unit(benchmark::kMillisecond);
// The range must match the corpus indices, so a new sample needs a wider range here and for
// BM_Inflate.
BENCHMARK(BM_DecodeUma)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Inflate)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
// Arguments 0 to 2 are single samples and 3 is the total; a fourth sample would take over 3 and
// move the total to 4. One iteration is enough for the sizes.
BENCHMARK(BM_CompressedSize)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
