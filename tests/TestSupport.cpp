/*
 * Gives the suites scratch folders, whole-file access, a started log, repeatable bytes, a copy of
 * the screen and WAVE files built in memory. The WAVE builders nest: little-endian appends fill a
 * format body, a chunk wraps it with its size, and the RIFF header goes around the finished
 * chunks. A failed read or folder creation shows only as an empty result. The dummy SDL drivers
 * are set during static initialisation, so no suite has to call anything for them.
 */
#include "TestSupport.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

std::string MakeTempDirectory(const char* prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
  // buffer; a null result becomes an empty path.
  char* made = mkdtemp(pattern.data());
  return made != nullptr ? std::string(made) : std::string();
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void RemoveTree(const std::string& path) {
  // The error_code overload keeps a failed removal from throwing out of a test's tear-down.
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

std::string SourceDirectory() {
  // The environment variable wins over the compiled-in path; with neither, the current directory
  // is used.
  const char* dir = getenv("ULMOX_SOURCE_DIR");
#ifdef ULMOX_TEST_SOURCE_DIR
  if (dir == nullptr) return ULMOX_TEST_SOURCE_DIR;
#endif
  return dir != nullptr ? dir : ".";
}

#include "Ulmox.h"
#include "UmGraphics.h"
#include "UmLog.h"
#include "UmSystem.h"

std::string StartTestLog(const std::string& folder, bool timeStamps) {
  LoadSystemLibraries();
  SetLogOutput(1);
  SetLogDateName(0);
  SetLogTimeStamp(timeStamps ? 1 : 0);
  SetLogFolder(folder.c_str());
  StartLog();
  return GetLogFilePath();
}

std::string ReadTestLog() { return ReadWholeFile(GetLogFilePath()); }

std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  // The standard fixes mt19937's output sequence, so a seed gives the same bytes with any library.
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

std::vector<uint32_t> Screenshot() {
  FlushVertexBatch();
  int width = 0, height = 0, bytes = 0, format = 0;
  // Each vector element holds one four-byte pixel, so other depths return empty.
  if (GetScreenPixelInfo(&width, &height, &bytes, &format) != 0 || bytes != 4) return {};
  std::vector<uint32_t> pixels(static_cast<size_t>(width) * height);
  ReadScreenPixels(pixels.data(), width * 4);
  return pixels;
}

void AppendLe16(std::string& s, int v) {
  // Masking also handles negative samples: -2 is stored as FE FF.
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}

void AppendLe32(std::string& s, uint32_t v) {
  AppendLe16(s, static_cast<int>(v & 0xFFFF));
  AppendLe16(s, static_cast<int>(v >> 16));
}

std::string RiffChunk(const char* tag, const std::string& body) {
  std::string s(tag, 4);
  AppendLe32(s, static_cast<uint32_t>(body.size()));
  s += body;
  // The pad byte is not counted in the size field: a 3-byte body records 3 but takes 12 bytes in
  // all.
  if (body.size() & 1) s += '\0';
  return s;
}

std::string WaveExtensibleExtra(int validBits, uint32_t channelMask, int subTag) {
  std::string s;
  AppendLe16(s, validBits);
  AppendLe32(s, channelMask);
  AppendLe16(s, subTag);
  // The explicit length keeps the zero bytes; 2 + 4 + 2 + 14 gives the 22 bytes.
  const char tail[14] = {0, 0, 0, 0, 0x10, 0, '\x80', 0, 0, '\xAA', 0, 0x38, '\x9B', 0x71};
  return s.append(tail, sizeof(tail));
}

std::string WaveFmtBody(int tag, int channels, int rate, int bits, int blockAlign, const std::string& extra,
                        bool bare16) {
  std::string s;
  AppendLe16(s, tag);
  AppendLe16(s, channels);
  AppendLe32(s, static_cast<uint32_t>(rate));
  AppendLe32(s, static_cast<uint32_t>(rate) * static_cast<uint32_t>(blockAlign));
  AppendLe16(s, blockAlign);
  AppendLe16(s, bits);
  // An empty extra still writes a zero size field here, making the body 18 bytes instead of 16.
  if (!bare16) {
    AppendLe16(s, static_cast<int>(extra.size()));
    s += extra;
  }
  return s;
}

std::string RiffWave(const std::string& chunks) {
  std::string s = "RIFF";
  // The 4 counts "WAVE"; "RIFF" and the size field itself stay out. Two 16-bit samples from Wave16
  // give chunks of 24 + 12 bytes, so 40 is written.
  AppendLe32(s, static_cast<uint32_t>(chunks.size() + 4));
  return s + "WAVE" + chunks;
}

std::string WaveFile(const std::string& fmtBody, const std::string& data) {
  return RiffWave(RiffChunk("fmt ", fmtBody) + RiffChunk("data", data));
}

std::string Wave16(const std::vector<int16_t>& samples, int channels, int rate) {
  std::string pcm;
  pcm.reserve(samples.size() * 2);
  for (int16_t v : samples) AppendLe16(pcm, v);
  return WaveFile(WaveFmtBody(1, channels, rate, 16, channels * 2, "", true), pcm);
}

// Suites run headless unless the environment says otherwise (ctest's test discovery passes
// only the first variable of its list).
static const int HeadlessDrivers = [] {
  setenv("SDL_VIDEODRIVER", "dummy", 0);
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  return 0;
}();

// The leak checker's suppressions for every suite, as tests/lsan.supp gives them to the
// programs that the end-to-end suites start (ctest hands the suites no LSAN_OPTIONS):
// allocations that system libraries keep for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\nleak:libX11.so\n"; }

#if defined(__SANITIZE_THREAD__)
// In the ThreadSanitizer build every suite reads tests/tsan.supp (ctest hands the suites no
// TSAN_OPTIONS); TSAN_OPTIONS given by hand come after these and win.
extern "C" const char* __tsan_default_options() { return "suppressions=" ULMOX_TEST_SOURCE_DIR "/tests/tsan.supp"; }
#endif
