// Shared helpers of the test suites.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A fresh empty directory under the system's temporary directory.
std::string MakeTempDirectory(const char* prefix);
// Whole file as bytes; empty if it cannot be read.
std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& bytes);
// Removes a directory tree.
void RemoveTree(const std::string& path);
// The source tree (for test data).
std::string SourceDirectory();

// Starts the engine's log in a fresh temporary folder (time stamps off unless asked for) and
// returns the log file's path. The system-facility table is loaded first.
std::string StartTestLog(const std::string& folder, bool timeStamps = false);
// The log file's bytes so far.
std::string ReadTestLog();

// Bytes that look random, the same ones for the same seed.
std::string RandomBytes(size_t size, uint32_t seed);

// The back buffer as 32-bit pixels once the batched draws have reached it (empty when the
// screen is not 32-bit).
std::vector<uint32_t> Screenshot();

// ---------------------------------------------------------------- WAVE files byte by byte

// Appends a little-endian 16- or 32-bit value.
void AppendLe16(std::string& s, int v);
void AppendLe32(std::string& s, uint32_t v);
// A RIFF chunk: tag, size, body and the pad byte of an odd body.
std::string RiffChunk(const char* tag, const std::string& body);
// The body of a "fmt " chunk; bare16 leaves out the extra-size field and the extra bytes.
std::string WaveFmtBody(int tag, int channels, int rate, int bits, int blockAlign, const std::string& extra = "",
                        bool bare16 = false);
// The 22 extra bytes of a WAVE_FORMAT_EXTENSIBLE format: valid bits, channel mask and the
// sub-format GUID of the tag.
std::string WaveExtensibleExtra(int validBits, uint32_t channelMask, int subTag);
// "RIFF", the size, "WAVE" and the chunks.
std::string RiffWave(const std::string& chunks);
// A "fmt " chunk with the body, then a "data" chunk.
std::string WaveFile(const std::string& fmtBody, const std::string& data);
// A PCM WAVE of 16-bit samples (interleaved) with the bare 16-byte format.
std::string Wave16(const std::vector<int16_t>& samples, int channels, int rate);
