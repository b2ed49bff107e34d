// ----------------------------------------------------------------------------
// Ulmox.h - the public interface of the Ulmox engine.
//
// Everything a game may call. Results are ints: 0, a handle or a count on success and
// -1 on failure; nothing is thrown. Narrow texts are in the engine's multi-byte character
// set (Shift-JIS unless the program chooses another).
// ----------------------------------------------------------------------------
#ifndef ULMOX_H
#define ULMOX_H

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------- Random numbers
int SeedRandom(int seed);
int RandomUpTo(int max);

// ---------------------------------------------------------------- Clocks and waits
int GetMillisecondCount();
int64_t GetMicrosecondCount();
int WaitMilliseconds(int ms);

struct LocalDateTime {
  int Year;
  int Month;
  int Day;
  int Hour;
  int Minute;
  int Second;
};
int GetLocalDateTime(LocalDateTime* out);

// ---------------------------------------------------------------- Version and system information
// Any output may be null. Texts are copied into buffers of at least 256 bytes.
int GetEngineVersion(int* versionCode, int* directXVersion, int* osCode);
int GetSystemInformation(char* osText, char* secondText, char* processorText, int* processorMhz,
                         double* freeMemoryMb, double* totalMemoryMb, char* thirdText,
                         char* fourthText, double* thirdMemoryMb, double* fourthMemoryMb);
int IsPerformanceCounterUsed();
int IsMmxUsable();
int IsSseUsable();
int IsSse2Usable();

// ---------------------------------------------------------------- Log
int WriteLogLine(const char* text);
int WriteLogFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
int WriteLogFormatRaw(const char* format, ...) __attribute__((format(printf, 1, 2)));
int WriteLogLineWide(const char16_t* text);
int LogIndentIn();
int LogIndentOut();
int SetLogOutput(int flag);
int SetLogTimeStamp(int flag);
int SetLogDateName(int flag);
int SetLogFolder(const char* path);
int SetLogDebugOutput(int flag);  // 1 copies every log text, as UTF-8, to stderr

// ---------------------------------------------------------------- Tracked memory reports
int DumpTrackedAllocations();
int CheckTrackedAllocations();
int PrintTrackedAllocTotals();
int GetTrackedAllocTotal();
int GetTrackedAllocCount();
int SetAllocTraceSize(int size);
int SetAllocTraceAll(int flag);
int SetAllocPrintTotals(int flag);
int SetAllocCheckEach(int flag);

// ---------------------------------------------------------------- Image files
// Reading BMP, JPEG, PNG, TGA, DDS and raw BGRA files (recognised by content) into images
// in memory, and writing images as BMP, PNG or JPEG files.
struct RawImage;
struct StreamData;
struct ImageLoadSettings;

// An application decoder: called with the stream at offset 0 and a zeroed image; 0 when
// it recognised the data and filled the image, -1 (leaving no allocation) otherwise.
typedef int (*ImageDecoder)(StreamData* stream, RawImage* out);

int AddImageDecoder(ImageDecoder decoder);
int RemoveImageDecoder(ImageDecoder decoder);
int SetScanBmpAlpha(int flag);       // 1: a 32-bit BMP whose fourth bytes are all 0 has no alpha
int SetPremultiplyOnLoad(int flag);  // 1: every loaded image gets premultiplied alpha

// A device-independent bitmap: 40-byte header (top-down), then the colour table for 8-bit
// images; pixels as blue, green, red (or indices), rows padded to 4 bytes.
struct DibImage {
  uint8_t* Info;    // 44 bytes, or 44 + 1024 with a colour table
  uint8_t* Pixels;
  int InfoSize;
  int Pitch;
};
int ReleaseDibImage(DibImage* dib);

// Decodes whatever the stream holds; the first decoder that accepts it wins.
int DecodeImageStream(const ImageLoadSettings* settings, StreamData* stream, RawImage* out);
// settings: null takes the current ones. sourceKind 0 reads the named file, 1 the memory
// block. With wantDib the result goes to outDib instead of outImage. mirror 1 mirrors
// horizontally.
int LoadRawImage(const ImageLoadSettings* settings, const char* fileName, const void* data, size_t size,
                 int sourceKind, int wantDib, int mirror, RawImage* outImage, DibImage* outDib);
// The colour image and its alpha companion (a file "name_a.ext" beside a file, or a second
// memory block when alphaSourceKind is 1): 0 both loaded, 1 colour only, -1 failure.
int LoadRawImagePair(const ImageLoadSettings* settings, const char* fileName, const void* data, size_t size,
                     int sourceKind, const void* alphaData, size_t alphaSize, int alphaSourceKind, int mirror,
                     RawImage* outImage, RawImage* outAlpha);
// "Sound/back.png" gives "Sound/back_a.png"; out must hold the name plus 3 bytes.
int MakeAlphaFileName(char* out, const char* fileName);

int SaveRawImageBmp(const char* fileName, const RawImage* image);
int SaveRawImagePng(const char* fileName, const RawImage* image, int compressionLevel);
int SaveRawImagePngWide(const char16_t* fileName, const RawImage* image, int compressionLevel);
int SaveRawImageJpeg(const char* fileName, const RawImage* image, int quality);
int SaveRawImageJpegWide(const char16_t* fileName, const RawImage* image, int quality);

#endif  // ULMOX_H
