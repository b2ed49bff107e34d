// ----------------------------------------------------------------------------
// Ulmox.h - the public interface of the Ulmox engine.
//
// Everything a game may call. Results are ints: 0, a handle or a count on success and
// -1 on failure; nothing is thrown. Narrow texts are in the engine's multi-byte character
// set (Shift-JIS unless the program chooses another with SetEngineCharset).
//
// Building a program: a program whose sources are UTF-8 (the usual case on Linux) calls
// SetEngineCharset(EngineCharset_Utf8) before InitializeEngine and is compiled as it is:
//   g++ game.cpp $(pkg-config --cflags --libs ulmox)
// Then every narrow text it passes (paths, drawn text, the window title, its log lines and
// format strings) is UTF-8, and Log.txt is written in UTF-8. A program written for Shift-JIS
// keeps the default and compiles its literals to Shift-JIS:
//   g++ -finput-charset=UTF-8 -fexec-charset=CP932 game.cpp $(pkg-config --cflags --libs ulmox)
//
// The installed library shows a program only what this header declares: every function and
// variable declared here is visible (the pragma below), everything else in the engine is
// kept local to it, so a game may use any other name for its own functions.
// ----------------------------------------------------------------------------
#ifndef ULMOX_H
#define ULMOX_H

#include <cstddef>
#include <cstdint>

#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif

// ---------------------------------------------------------------- Random numbers
int SeedRandom(int seed);  // the same seed gives the same numbers (start-up seeds from the clock)
int RandomUpTo(int max);   // 0..max, both included, evenly (max 0 or more)

// ---------------------------------------------------------------- Clocks and waits
int GetMillisecondCount();      // ms of a monotonic clock, in 31 bits (it wraps to 0 after 24.8 days)
int64_t GetMicrosecondCount();  // microseconds of the same clock, never wrapping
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
int WriteLogFormatWide(const char16_t* format, ...);  // formatted as UTF-16, written as the log's Shift-JIS or UTF-8

// The screen log: up to 80 rows of text kept in memory and drawn over every presented frame
// (white with a black edge) while its drawing is on.
int ScreenLogAddText(const char* text);
int ScreenLogPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));  // also turns drawing on
int ScreenLogClear();                  // also turns drawing off
int SetScreenLogDraw(int flag);
int IsScreenLogDrawn();
int ScreenLogSetFontSize(int height);  // a negative height means 16

// ---------------------------------------------------------------- Character set
// The multi-byte character set of the engine's texts: paths, messages and drawn text are
// scanned by it so that no character is cut. Start-up chooses it from the system when the
// program has not set one. Choose it before InitializeEngine.
//
// With EngineCharset_Utf8 paths go to the OS as they are, drawn text is read as UTF-8
// (characters beyond U+FFFF included; a broken sequence draws as U+FFFD), and the log file is
// UTF-8, the engine's own lines too.
enum EngineCharset {
  EngineCharset_None = 0,  // nothing chosen yet; texts scan as Shift-JIS
  EngineCharset_ShiftJis = 1,
  EngineCharset_Hangul = 2,
  EngineCharset_Big5 = 3,
  EngineCharset_Gb2312 = 4,
  EngineCharset_Utf8 = 5,
};
int SetEngineCharset(int charset);  // a value outside 1..5 sets EngineCharset_None
int GetEngineCharset();
int GetEngineCodePage();  // 932, 949, 950, 936 or 65001 (UTF-8); 0 with EngineCharset_None

// ================================================================ Files
// Every data file the engine reads (pictures, sounds, fonts' data, a program's own files) goes
// through the file layer, which makes archives transparent: a path that runs through a
// folder with an archive beside it is read from the archive. "Data/x.png" is the entry X.PNG
// of Data.uma (the folder's name, a dot and the archive extension, matched in any letter
// case, as are the entries); the outermost folder that has an archive wins, and while the
// archive is there the plain file is not read unless plain files are preferred.

// ---------------------------------------------------------------- Streams
// A readable source: six operations over an opaque handle, in this slot order. Decoders
// (ImageDecoder, DecodeImageStream) read through one and call nothing else.
struct StreamFunctions {
  int64_t (*Tell)(void* handle);
  int (*Seek)(void* handle, int64_t offset, int origin);  // origin 0 start, 1 current, 2 end
  size_t (*Read)(void* buffer, size_t itemSize, size_t itemCount, void* handle);  // whole items read
  int (*Eof)(void* handle);        // non-zero at the end
  int (*IdleCheck)(void* handle);  // 1 when no background transfer is pending
  int (*Close)(void* handle);
};

struct StreamData {
  StreamFunctions Functions;
  void* Handle;
};

// Over memory blocks: the handle comes from OpenMemoryStream.
extern const StreamFunctions MemoryStreamFunctions;
// Over open data files: the handle is FileIdToStreamHandle(id) of an OpenDataFile id.
extern const StreamFunctions FileStreamFunctions;

// A read-only stream over a block that the caller keeps alive; null on failure.
void* OpenMemoryStream(const void* data, size_t size);
int CloseMemoryStream(void* stream);

// ---------------------------------------------------------------- Data files
// An open file; 0 is the failure value of OpenDataFile, so a valid id is never 0.
typedef uint32_t DataFileId;
inline void* FileIdToStreamHandle(DataFileId id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }
inline DataFileId StreamHandleToFileId(void* handle) {
  return static_cast<DataFileId>(reinterpret_cast<uintptr_t>(handle));
}

// One search result; dates in local time.
struct DataFileFindInfo {
  char Name[260];
  int IsDirectory;
  int64_t Size;
  LocalDateTime Created;
  LocalDateTime Written;
};

constexpr int DataPathBufferSize = 256;  // the buffer GetDataCurrentDir fills

// The file layer's twelve operations in this slot order; a program may install its own.
// ReadDataFile takes the id last, like fread.
struct FileAccessFunctions {
  DataFileId (*OpenDataFile)(const char* path, int readCache, int reserved, int async);  // 0 on failure
  int (*CloseDataFile)(DataFileId id);
  int64_t (*TellDataFile)(DataFileId id);
  int (*SeekDataFile)(DataFileId id, int64_t offset, int origin);
  size_t (*ReadDataFile)(void* buffer, size_t itemSize, size_t itemCount, DataFileId id);
  int (*IsDataFileEnd)(DataFileId id);   // -1 once a read met the end, else 0
  int (*IsDataFileIdle)(DataFileId id);  // 1 idle, 0 transfer pending, -1 bad id
  int (*SetDataCurrentDir)(const char* path);
  int (*GetDataCurrentDir)(char* buffer);  // buffer of DataPathBufferSize bytes
  int (*FindFirstDataFile)(const char* pattern, DataFileFindInfo* info);  // find handle or -1
  int (*FindNextDataFile)(int find, DataFileFindInfo* info);             // 0, or -1 at the end
  int (*FindCloseDataFile)(int find);
};

// The current table's operations. readCache and async give a disk file a reading thread
// (with a 128 KB read-ahead cache, or reads that return before the bytes are there).
DataFileId OpenDataFile(const char* path, int readCache = 0, int reserved = 1, int async = 0);
int CloseDataFile(DataFileId id);
int64_t TellDataFile(DataFileId id);
int SeekDataFile(DataFileId id, int64_t offset, int origin);
size_t ReadDataFile(void* buffer, size_t itemSize, size_t itemCount, DataFileId id);
int IsDataFileEnd(DataFileId id);
int IsDataFileIdle(DataFileId id);
int SetDataCurrentDir(const char* path);
int GetDataCurrentDir(char* buffer);
// Searches take "*" and "?" in the last component, inside archives too.
int FindFirstDataFile(const char* pattern, DataFileFindInfo* info);
int FindNextDataFile(int find, DataFileFindInfo* info);
int FindCloseDataFile(int find);

// Copies the program's twelve operations over the current table (every slot must be set);
// null installs the default (archive-aware, or plain files when archives are off).
int ReplaceFileAccessFunctions(const FileAccessFunctions* functions);

int SetUseArchive(int flag);        // 0: plain files only (default 1)
int GetUseArchive();
int SetPreferPlainFiles(int flag);  // 1: a plain file wins over the archive entry
// Empty, null or 64 characters and more restore the default "UMA".
int SetArchiveExtension(const char* extension);
const char* GetArchiveExtension();

int64_t GetDataFileSize(const char* path);  // the size, or -1
// The file's size (0 if it cannot be opened); the bytes are read only if they fit.
int64_t LoadWholeDataFile(const char* path, void* buffer, int64_t bufferSize);
// The path made absolute against base (null: the layer's current directory), letter case
// kept, "." and ".." resolved; 0, or -1 when it does not fit in outSize bytes.
int MakeFullPath(const char* path, char* out, size_t outSize, const char* base = nullptr);

// ---------------------------------------------------------------- File-read handles
// A data file read through a handle. With background loading on, opening, seeking and
// reading are queued and return at once; the handle is loading until the work is done, and
// the outcome (0 / bytes read, or -1) is then GetHandleLoadResult's.
int OpenFileHandle(const char* path, int async = -1);  // async -1: follow SetUseAsyncLoad
int64_t GetFileSizeOfPath(const char* path);           // the size, or -1
int64_t TellFileHandle(int handle);
int SeekFileHandle(int handle, int64_t offset, int origin);
int ReadFileHandle(void* buffer, int size, int handle);  // bytes read (0 when queued), or -1
int IsFileHandleEnd(int handle);                         // 1 at the end, 0 before it, -1 bad
int IsFileHandleIdle(int handle);                        // 1 idle, 0 loading, -1 bad
int ReadFileHandleChar(int handle);                      // the byte, or -1 at the end
// One line without its line end into buffer (at most bufferSize - 1 bytes, always
// terminated); the number of bytes stored, or -1 at the end.
int ReadFileHandleLine(char* buffer, int bufferSize, int handle);
// sscanf over the next line; the fields converted, or -1.
int ScanFileHandle(int handle, const char* format, ...) __attribute__((format(scanf, 2, 3)));
int CloseFileHandle(int handle);
// The whole file in a block of the engine's; *sizeOut (may be null) gets its size, -1 on
// failure. Release the block with ReleaseFileMemory.
void* LoadFileToMemory(const char* path, int64_t* sizeOut);
int ReleaseFileMemory(void* data);

// ---------------------------------------------------------------- Archives
// The key of archives packed with a key (umapack -k), for every archive opened afterwards;
// null or "" means none, a text of 13 characters or more is cut to its first 12.
int SetArchiveKeyString(const char* key);
// Reads a whole archive file into memory and keeps it there: paths inside its folder are read
// from memory from then on. The file is read at once whatever asyncFlag says.
int PreloadArchive(const char* path, int asyncFlag);

// ---------------------------------------------------------------- Background loading
// Off by default. While on, loads (graphs, sounds, fonts, file-read handles) return their
// handle at once and the work runs on worker threads; the handle counts as loading until
// then, and other calls on it fail with -1, except deleting it: a delete cancels the load
// if it has not begun, or waits for it to end.
int SetUseAsyncLoad(int flag);
int IsAsyncLoadOn();
int GetAsyncRequestCount();   // requests queued or running
int WaitForAllAsyncLoads();   // runs the main thread's share until every request is done
int IsHandleLoading(int handle);      // 1 loading, 0 ready, -1 not a handle
int GetHandleLoadResult(int handle);  // what the last background operation gave, or -1

// ---------------------------------------------------------------- Tracked memory reports
int DumpTrackedAllocations();
int CheckTrackedAllocations();
int PrintTrackedAllocTotals();
int GetTrackedAllocTotal();        // bytes of live tracked blocks; INT_MAX when the total is larger
int64_t GetTrackedAllocTotal64();  // the same, never capped
int GetTrackedAllocCount();
int SetAllocTraceSize(int size);
int SetAllocTraceAll(int flag);
int SetAllocPrintTotals(int flag);
int SetAllocCheckEach(int flag);

// ---------------------------------------------------------------- Images in memory
// A picture is a RawImage: a block of pixels and a full description of their layout.
// Pixel values are little-endian; a 1-byte image holds indices into its palette.
struct PixelFormat {
  uint8_t PixelKind;      // 0 plain masked pixels; 1..5 DXT1..DXT5
  uint8_t ChannelCount;   // channel formats only (float or wide-integer channels)
  uint8_t ChannelBits;    // 16 or 32
  uint8_t IsFloat;
  uint8_t BytesPerPixel;
  uint8_t BitsPerPixel;
  uint8_t FillerShift;
  uint8_t FillerBits;
  uint8_t RedBits, GreenBits, BlueBits, AlphaBits;
  uint8_t RedShift, GreenShift, BlueShift, AlphaShift;
  uint32_t RedMask, GreenMask, BlueMask, AlphaMask;
  uint32_t FillerMask;             // bits of no channel; written as ones
  uint8_t PaletteEntries[256][4];  // Blue, Green, Red, Alpha
};

struct RawImage {
  PixelFormat Format;
  int Width;
  int Height;
  int Pitch;        // 0 for DXT kinds (blocks are packed)
  uint8_t* Pixels;  // owned; allocated with the tracked allocator
  int MipCount;
  int CubeFaces;
};

enum PixelKind {
  PixelKind_Plain = 0,
  PixelKind_Dxt1 = 1,
  PixelKind_Dxt2 = 2,
  PixelKind_Dxt3 = 3,
  PixelKind_Dxt4 = 4,
  PixelKind_Dxt5 = 5,
};

// Formats
int MakePixelFormat(PixelFormat* out, int bitsPerPixel, uint32_t redMask, uint32_t greenMask, uint32_t blueMask,
                    uint32_t alphaMask, int channelCount, int channelBits, int isFloat);
int FormatPalette8(PixelFormat* out);
int FormatGray8(PixelFormat* out);
int FormatRgb332Palette(PixelFormat* out);
int FormatRgb24(PixelFormat* out);
int FormatXrgb8(PixelFormat* out);
int FormatArgb8(PixelFormat* out);
int FormatArgb4(PixelFormat* out);
int ComputeFillerMask(PixelFormat* format);
int FormatsEqual(const PixelFormat* a, const PixelFormat* b);
uint32_t PackColor(const PixelFormat* format, int r, int g, int b, int a);
// Any output may be null. A format without alpha leaves *a as it was.
int UnpackColor(const PixelFormat* format, uint32_t value, int* r, int* g, int* b, int* a);
uint32_t ConvertColorCode(const PixelFormat* destination, const PixelFormat* source, uint32_t value);

// Creation and release
int CreateRawImage(int width, int height, const PixelFormat* format, RawImage* out);
int CreateArgb8Image(int width, int height, RawImage* out);
int CreateXrgb8Image(int width, int height, RawImage* out);
int CreateArgb4Image(int width, int height, RawImage* out);
int CreateRgb24Image(int width, int height, RawImage* out);
int CreateRgb332Image(int width, int height, RawImage* out);
int ReleaseRawImage(RawImage* image);
int64_t RawImageByteSize(const RawImage* image);

// Pixels, fills and lines. Rectangles are position and size, clipped to the image;
// single pixels outside the image are an error.
int FillRawImage(RawImage* image, int r, int g, int b, int a);
int FillRawImageRect(RawImage* image, int x, int y, int w, int h, int r, int g, int b, int a);
int ClearRawImageRect(RawImage* image, int x, int y, int w, int h);
int SetRawImagePixel(RawImage* image, int x, int y, int r, int g, int b, int a);
// Any output may be null; a format without alpha reports 255.
int GetRawImagePixel(const RawImage* image, int x, int y, int* r, int* g, int* b, int* a);
// From (x1, y1) up to but excluding (x2, y2); pixels outside the image are skipped.
int DrawRawImageLine(RawImage* image, int x1, int y1, int x2, int y2, int r, int g, int b, int a);
int GetPaletteEntry(const PixelFormat* format, int index, int* r, int* g, int* b, int* a);
int SetPaletteEntry(PixelFormat* format, int index, int r, int g, int b, int a);
int GetPixelIndex(const RawImage* image, int x, int y);  // the index, or -1
int SetPixelIndex(RawImage* image, int x, int y, int index);

// Whole-image operations
int MirrorRawImage(RawImage* image);
int FlipRawImage(RawImage* image);
int RotateRawImage180(RawImage* image);
enum AlphaClass {
  AlphaClass_None = 0,     // no alpha channel
  AlphaClass_Opaque = 1,   // every pixel fully opaque
  AlphaClass_OnOff = 2,    // only fully transparent or fully opaque pixels
  AlphaClass_Graded = 3,   // intermediate values too
};
int ClassifyAlpha(RawImage* image);  // an AlphaClass, or -1
// Block-compressed images become FormatArgb8 in place; plain images are left as they are.
int ExpandToPlainForm(RawImage* image);
int PremultiplyAlpha(RawImage* image);
int UnpremultiplyAlpha(RawImage* image);

// The conversion blit: a rectangle of any layout into any other. No clipping is done.
struct ConvertPixelsParams {
  uint8_t* DestPixels;
  int DestPitch;
  const PixelFormat* DestFormat;
  const uint8_t* SourcePixels;
  int SourcePitch;
  const PixelFormat* SourceFormat;
  const uint8_t* AlphaPixels;  // optional: an image whose red channel gives the alpha, read at
                               // the same coordinates as the source
  int AlphaPitch;
  const PixelFormat* AlphaFormat;
  int DestX, DestY;
  int SourceLeft, SourceTop, SourceRight, SourceBottom;  // right and bottom exclusive
  int Reverse;                // mirror horizontally while copying
  int AlphaTest;              // pixels of TransparentColor get alpha 0
  uint32_t TransparentColor;  // a colour code in the source layout
  int DitherMode;             // 0 none, 1 ordered, 2 carry
  int AlphaOnly;              // colour channels become 0
  int RedIsAlpha;             // alpha is the source's red channel
  int SkipTransparent;        // source pixels equal to TransparentColor are not written
  int MatchPalettes;          // map indices between different palettes
};
// 0, or for an index copy between 1-byte images the largest index copied; -1 on failure.
int ConvertPixels(const ConvertPixelsParams* params);

// Clipped conversion blits between images.
int BlitRawImage(int srcX, int srcY, int w, int h, int dstX, int dstY, RawImage* source, RawImage* dest);
int BlitRawImageWhole(int dstX, int dstY, RawImage* source, RawImage* dest);
int BlitRawImageKeyed(int srcX, int srcY, int w, int h, int dstX, int dstY, RawImage* source, RawImage* dest,
                      int keyR, int keyG, int keyB, int keyA);
// Rectangles are corner pairs, right and bottom exclusive, and must lie inside their images.
int ScaleBlitRawImage(int srcX1, int srcY1, int srcX2, int srcY2, RawImage* source, int dstX1, int dstY1, int dstX2,
                      int dstY2, RawImage* dest, int bilinear);

// ================================================================ Engine, window, screen and keyboard
// ---------------------------------------------------------------- Start-up and shut-down
// Both take the public-call lock. InitializeEngine on a running engine and TerminateEngine
// on a stopped one return 0 and do nothing.
int InitializeEngine();
int TerminateEngine();
int IsEngineInitialised();
// Start-up options, before InitializeEngine (-1 afterwards).
int SetRunWithoutWindow(int flag);
int SetRunWithoutGraphics(int flag);
int SetRunWithoutSound(int flag);
int SetRunWithoutInput(int flag);

// ---------------------------------------------------------------- The window
// 1 windowed, 0 full screen (the default until the program chooses).
int ChangeWindowMode(int windowed);
// Once per frame: 0 to go on, -1 when the program must end (window closed).
int PumpWindowMessages();
int SetMainWindowText(const char* title);
int SetMainWindowClassName(const char* className);  // also the double-launch marker
int SetWindowStyleMode(int mode);                   // 0..11
int SetAlwaysRunFlag(int flag);                     // 1: keep running while inactive
int SetDoubleLaunchAllowed(int flag);
int SetWindowModeSwitchAllowed(int flag);
int SetWindowSizable(int flag);
int SetWindowSizeFactor(double x, double y);        // client size = screen size x factor (1.0: same size)
int SetWindowExplicitSize(int width, int height);   // client size; 0, 0: computed
int SetWindowExplicitPosition(int x, int y);
int SetWindowStartHidden(int flag);
int SetWindowStartMinimised(int flag);
int SetNoPostQuitOnDestroy(int flag);
int SetCloseHandledByProgram(int flag);             // 1: closing only records the request
// Called with (1 active / 0 inactive, data) on each activation change, and with (windowed
// flag, data) after each Alt+Enter or maximise-button mode switch.
typedef void (*WindowCallback)(int value, void* data);
int SetActivationCallback(WindowCallback callback, void* data);
int SetWindowModeSwitchCallback(WindowCallback callback, void* data);
int GetWindowModeFlag();
int GetWindowActiveFlag();
int GetWaitedForActivity(int clear);
int GetWindowCloseRequest(int reset);               // 1 after a close request
// In 120ths of a notch (a wheel with fine steps gives less than 120 at a time).
int GetMouseWheelTotals(int* vertical, int* horizontal, int clear);

// ---------------------------------------------------------------- The screen
struct ScreenRect {
  int Left;
  int Top;
  int Right;
  int Bottom;
};
typedef void (*GraphicsRebuildCallback)();

// Before start-up: back-buffer size (0, 0: 640 x 480), colour depth (16 or 32; windowed
// mode follows the desktop) and full-screen refresh rate. -1 once the device exists.
int SetScreenSize(int width, int height);
int SetScreenColorDepth(int depth);
int SetFullScreenRefreshRate(int hz);
int GetScreenColorDepth();
enum DrawTarget {
  DrawTarget_Back = -2,   // the back buffer, shown by PresentScreen
  DrawTarget_Back3 = -3,  // the back buffer as well
  DrawTarget_Front = -4,  // the front screen (the target after start-up)
  DrawTarget_Back5 = -5,  // the back buffer as well
};
// A DrawTarget, or a graph made as a draw target.
int SelectDrawTarget(int target);
int GetDrawTarget();
int GetDrawTargetClip(int* left, int* top, int* right, int* bottom);
int SetDrawTargetClip(int left, int top, int right, int bottom);
// Null, or a rectangle with a negative left or top, clears the whole target.
int ClearDrawTarget(const ScreenRect* rect);
// Shows the frame and, with WaitVSync 1, waits for the next vertical blank. -1 once the
// window is closing or the engine is not running.
int PresentScreen();
int SetClearColor(int red, int green, int blue);
int SetWaitVSync(int flag);
// Threads that draw the frame: the program's thread and count - 1 workers, each drawing
// bands of the target's rows, with the bytes one thread draws. 0 (the default) takes one
// per processor (at most 16), or the count in the environment variable ULMOX_DRAW_THREADS;
// 1 draws everything on the program's thread. Up to 64; takes effect at once. Frames with
// little to draw are drawn by one thread whatever the count.
int SetDrawThreadCount(int count);
// The threads that draw now (before start-up: that would draw).
int GetDrawThreadCount();
int SetGraphicsRebuildCallbacks(GraphicsRebuildCallback before, GraphicsRebuildCallback after);
// The layouts of the screen's pixels (GetScreenPixelInfo's format), little-endian words.
enum ScreenFormat {
  ScreenFormat_X8R8G8B8 = 22,  // 4 bytes: blue, green, red, unused
  ScreenFormat_R5G6B5 = 23,    // 2 bytes: red in the top 5 bits, green 6, blue the low 5
  ScreenFormat_X1R5G5B5 = 24,  // 2 bytes: unused top bit, red, green, blue 5 bits each
};
// The current frame as it stands: size, bytes per pixel and ScreenFormat, then the rows.
int GetScreenPixelInfo(int* width, int* height, int* bytesPerPixel, int* format);
int ReadScreenPixels(void* out, int pitch);
// Writes the frame as ReadScreenPixels reads it to a file: BMP for a name ending in ".bmp",
// JPEG (quality 90) for ".jpg" or ".jpeg", PNG otherwise. Called after PresentScreen and
// before the next ClearDrawTarget, that is the frame just shown. 0, or -1 with a log line.
int SaveScreenshot(const char* path);

// ---------------------------------------------------------------- The keyboard
// Key codes index the 256 key states. They follow the keyboard's scan codes, with 0x80 added
// for the extended keys; keys of the Japanese layout have codes of their own.
enum KeyCode {
  KeyEscape = 1,
  Key1 = 2, Key2 = 3, Key3 = 4, Key4 = 5, Key5 = 6, Key6 = 7, Key7 = 8, Key8 = 9, Key9 = 10, Key0 = 11,
  KeyMinus = 12,
  KeyEquals = 13,
  KeyBack = 14,  // backspace
  KeyTab = 15,
  KeyQ = 16, KeyW = 17, KeyE = 18, KeyR = 19, KeyT = 20, KeyY = 21, KeyU = 22, KeyI = 23, KeyO = 24, KeyP = 25,
  KeyLeftBracket = 26,
  KeyRightBracket = 27,
  KeyEnter = 28,
  KeyLeftControl = 29,
  KeyA = 30, KeyS = 31, KeyD = 32, KeyF = 33, KeyG = 34, KeyH = 35, KeyJ = 36, KeyK = 37, KeyL = 38,
  KeySemicolon = 39,
  KeyApostrophe = 40,
  KeyGrave = 41,
  KeyLeftShift = 42,
  KeyBackslash = 43,
  KeyZ = 44, KeyX = 45, KeyC = 46, KeyV = 47, KeyB = 48, KeyN = 49, KeyM = 50,
  KeyComma = 51,
  KeyPeriod = 52,
  KeySlash = 53,
  KeyRightShift = 54,
  KeyMultiply = 55,  // on the keypad
  KeyLeftAlt = 56,
  KeySpace = 57,
  KeyCapsLock = 58,
  KeyF1 = 59, KeyF2 = 60, KeyF3 = 61, KeyF4 = 62, KeyF5 = 63, KeyF6 = 64, KeyF7 = 65, KeyF8 = 66, KeyF9 = 67,
  KeyF10 = 68,
  KeyNumLock = 69,
  KeyScrollLock = 70,
  KeyNumpad7 = 71, KeyNumpad8 = 72, KeyNumpad9 = 73,
  KeySubtract = 74,  // on the keypad
  KeyNumpad4 = 75, KeyNumpad5 = 76, KeyNumpad6 = 77,
  KeyAdd = 78,  // on the keypad
  KeyNumpad1 = 79, KeyNumpad2 = 80, KeyNumpad3 = 81, KeyNumpad0 = 82,
  KeyDecimal = 83,  // on the keypad
  KeyOem102 = 86,   // the extra key beside left shift on 102-key layouts
  KeyF11 = 87,
  KeyF12 = 88,
  KeyF13 = 100, KeyF14 = 101, KeyF15 = 102,
  KeyKana = 112,
  KeyRo = 115,  // the ro key's own code; the key table reports that key as KeyBackslash (43)
  KeyConvert = 121,
  KeyNoConvert = 123,
  KeyYen = 125,
  KeyNumpadEquals = 141,
  KeyCaret = 144,  // Japanese layout; also the previous-track key
  KeyAt = 145,     // Japanese layout
  KeyColon = 146,  // Japanese layout
  KeyKanji = 148,
  KeyStop = 149,
  KeyNextTrack = 153,
  KeyNumpadEnter = 156,
  KeyRightControl = 157,
  KeyMute = 160,
  KeyCalculator = 161,
  KeyPlayPause = 162,
  KeyMediaStop = 164,
  KeyVolumeDown = 174,
  KeyVolumeUp = 176,
  KeyWebHome = 178,
  KeyNumpadComma = 179,
  KeyDivide = 181,  // on the keypad
  KeySysRq = 183,
  KeyRightAlt = 184,
  KeyPause = 197,
  KeyHome = 199,
  KeyUp = 200,
  KeyPageUp = 201,
  KeyLeft = 203,
  KeyRight = 205,
  KeyEnd = 207,
  KeyDown = 208,
  KeyPageDown = 209,
  KeyInsert = 210,
  KeyDelete = 211,
  KeyLeftSuper = 219,
  KeyRightSuper = 220,
  KeyMenu = 221,  // the context-menu key
  KeyPower = 222,
  KeySleep = 223,
  KeyWebSearch = 229,
  KeyWebFavorites = 230,
  KeyWebRefresh = 231,
  KeyWebStop = 232,
  KeyWebForward = 233,
  KeyWebBack = 234,
  KeyMyComputer = 235,
  KeyMail = 236,
  KeyMediaSelect = 237,
};
// Fills 256 bytes, indexed by KeyCode: 1 for each key that is down, 0 otherwise.
int ReadAllKeyStates(unsigned char* states);
int IsKeyDown(int keyCode);
// sources: 1 keyboard, 2 joypads, 4 mouse. The first key code that is down, -1 for pad or
// mouse input (and without a window), 0 for none.
int CheckAnyInput(int sources);
// Waits until everything is released, then until some input comes; 0 when the program
// must end first.
int WaitForKeyPress();

// ---------------------------------------------------------------- Joypads
// Input ids: pad number + 1 (1..16) in the low 12 bits; PadInput_WithKeys also reads the
// keyboard through the pad's key table (the id PadInput_WithKeys alone: pad 1's table).
constexpr int MaxPadCount = 16;
enum PadInputBits {
  PadInput_Down = 0x1,
  PadInput_Left = 0x2,
  PadInput_Right = 0x4,
  PadInput_Up = 0x8,
  PadInput_Button1 = 0x10,  // buttons 1..24 are bits 4..27
  PadInput_WithKeys = 0x1000,
};
// A pad's state: axes on -1000..1000, hat angles in hundredths of a degree clockwise from
// up (-1 centred), 0x80 in the byte of each pressed button.
struct PadDirectState {
  int X, Y, Z, Rx, Ry, Rz;
  int Slider[2];
  int Pov[4];
  unsigned char Buttons[32];
};
// A standard controller's state as the device gives it: buttons (D-pad up 0x1, down 0x2,
// left 0x4, right 0x8, start 0x10, back 0x20, stick presses 0x40 and 0x80, shoulders 0x100
// and 0x200, A 0x1000, B 0x2000, X 0x4000, Y 0x8000), triggers 0..255, sticks
// -32768..32767 with up and right positive.
struct PadStandardState {
  int Buttons;
  int LeftTrigger, RightTrigger;
  int ThumbLX, ThumbLY, ThumbRX, ThumbRY;
};
int GetPadCount();
// Direction bits from the left stick beyond half way or the first hat, then the buttons.
int GetPadInput(int inputId);
// Left stick; both 0 for a missing pad. With PadInput_WithKeys the arrow and keypad keys
// give full deflection.
int GetPadAnalog(int* x, int* y, int inputId);
// Right stick (Z and Rz of a pad that is not a standard controller).
int GetPadAnalogRight(int* x, int* y, int inputId);
int GetPadDirectState(int inputId, PadDirectState* out);  // -1 for a missing pad
int IsStandardPad(int inputId);                            // 1 standard controller layout
int GetPadStandardState(int inputId, PadStandardState* out);  // -1 unless a standard controller
int GetPadName(int inputId, char* name, int nameSize, char* product, int productSize);
int SetPadDeadZone(int inputId, double zone);              // 0.0..1.0 of the stick travel
// Keys (up to four, <= 0 empty) that set each bit of the given bit set.
int SetPadKeyMapping(int inputId, int bits, int key1, int key2, int key3, int key4);
int StartPadVibration(int inputId, int power, int milliseconds);  // power 0..1000; < 0 ms: until stopped
int StopPadVibration(int inputId);

// ---------------------------------------------------------------- The mouse
enum MouseButtonBits {
  MouseInput_Left = 1,
  MouseInput_Right = 2,
  MouseInput_Middle = 4,
};
int GetMouseButtons();
// In screen coordinates (windowed: client pixels scaled to the screen size).
int GetMousePosition(int* x, int* y);
int SetMousePosition(int x, int y);
// Whole wheel notches since the last read; keepRemainder keeps a partial notch.
int GetMouseWheelRotation(int keepRemainder);
int GetMouseHWheelRotation(int keepRemainder);
float GetMouseWheelRotationF(int clear);
float GetMouseHWheelRotationF(int clear);
// The oldest logged click (button 1, 2 or 4, screen position); -1 when none. remove 1
// takes it off the log (at most 32 clicks are kept).
int GetMouseClickLog(int* button, int* x, int* y, int remove);
int SetMouseCursorVisible(int visible);

// ---------------------------------------------------------------- Input events
// Every key press and release, mouse button press and release and wheel step, in the order
// they came, as the window takes them in (each PumpWindowMessages call): a tap shorter than
// a frame is there even though the polled state never saw the key down. The queue holds the
// newest InputEventQueueSize events; when it is full the oldest go, and the next event
// taken says how many were lost before it.
enum InputEventKind {
  InputEvent_KeyDown = 1,
  InputEvent_KeyUp = 2,
  InputEvent_MouseButtonDown = 3,
  InputEvent_MouseButtonUp = 4,
  InputEvent_MouseWheel = 5,
};
struct InputEvent {
  int Kind;      // an InputEventKind
  int Time;      // GetMillisecondCount() when the event came in
  int KeyCode;   // key events: the KeyCode (keys without one give no events)
  int Repeat;    // key down: 1 when it comes from the key being held (auto-repeat), else 0
  int Button;    // mouse button events: MouseInput_Left, _Right, _Middle, or 8 and 16 (side buttons)
  int X, Y;      // mouse events: the cursor in screen coordinates, as GetMousePosition gives it
  int WheelX;    // wheel: notches to the right (negative: to the left)
  int WheelY;    // wheel: notches away from the user (negative: towards)
  int Dropped;   // events lost just before this one because the queue was full
};
constexpr int InputEventQueueSize = 1024;
// Takes the oldest event into *out: 1, or 0 when none is left (or out is null).
int GetNextInputEvent(InputEvent* out);
// Forgets every queued event.
int ClearInputEvents();
// A readable English name of a KeyCode ("Escape", "A", "Numpad Enter"); "" for a number
// that names no key. Never null.
const char* GetKeyName(int keyCode);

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
enum ImageSourceKind {
  ImageSourceKind_File = 0,    // the named file
  ImageSourceKind_Memory = 1,  // the memory block
  ImageSourceKind_None = 2,    // nothing (an alpha source only)
};
// settings: null takes the current ones. sourceKind an ImageSourceKind. With wantDib the
// result goes to outDib instead of outImage. mirror 1 mirrors horizontally.
int LoadRawImage(const ImageLoadSettings* settings, const char* fileName, const void* data, size_t size,
                 int sourceKind, int wantDib, int mirror, RawImage* outImage, DibImage* outDib);
// The colour image and its alpha companion (a file "name_a.ext" beside a file, or a second
// memory block when alphaSourceKind is ImageSourceKind_Memory): 0 both loaded, 1 colour
// only, -1 failure.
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

// ================================================================ Graphs and 2D drawing
// ---------------------------------------------------------------- Graphs
// A graph is a picture held in textures, named by a handle. Pictures larger than the
// texture limit are cut into tiles; derived graphs share their source's textures.
// Creation settings, copied into every new graph:
int SetGraphTransparentColor(int red, int green, int blue);  // default black
int SetUseTransparentColor(int flag);    // 0: the transparent colour stays visible
int SetGraphUseAlphaTest(int flag);      // 1: graphs without alpha get an alpha-test format
int SetGraphKeyToAlpha(int flag);        // 1: the transparent colour becomes an alpha channel
int SetLeftTopIsTransparent(int flag);   // 1: the colour of pixel (0, 0) is the transparent one
int SetNewGraphBitDepth(int bits);       // 0, 16 or 32
int SetNewGraphAlpha(int flag);          // empty graphs get an alpha channel
int SetManagedTexture(int flag);
int SetGraphDrawTargetMode(int flag, int withAlpha);  // empty graphs are made as draw targets
int SetGraphMipLevels(int levels);
int SetMaxGraphTextureSize(int size);    // 0: the device limit
int SetDiscardRestoreSource(int flag);   // 1: keep nothing to refill textures after a rebuild
int SetGraphDitherMode(int mode);
int ResetGraphCreateSettings();

// The flag of LoadGraphFromFile is accepted and has no effect.
int LoadGraphFromFile(const char* fileName, int flag);
int LoadGraphFromMemory(const void* data, size_t size, const void* alphaData, size_t alphaSize);
int CreateGraphFromImages(const RawImage* image, const RawImage* alphaImage);
int CreateEmptyGraph(int width, int height, int flag);
int DeriveGraph(int x, int y, int width, int height, int sourceGraph);
// Writes the source rectangle (right and bottom exclusive) of an image at (destX, destY).
int WriteImageToGraph(const RawImage* image, const RawImage* alphaImage, int left, int top, int right, int bottom,
                      int destX, int destY, int graph);
int ReleaseGraph(int graph);
int ReleaseGraphsSharingTextures(int graph);
int DeleteAllGraphs();
int QueryGraphSize(int graph, int* width, int* height);  // graph -2 or -4: the screen
int SetGraphLostFlag(int graph, int* flag);              // *flag becomes 1 when the graph goes
int SetDeleteOnDeviceLoss(int graph, int flag);
int GetTextureFormat(int alphaChannel, int alphaTest, int bits32, int drawTarget, PixelFormat* out);
// After a device rebuild the graphs are refilled from their sources; a callback set here
// does that instead (null: the engine's own refill).
int SetRestoreGraphsCallback(int (*callback)());

// ---------------------------------------------------------------- Draw state
enum BlendKind {
  BlendNone = 0,
  BlendAlpha = 1,
  BlendAdd = 2,
  BlendSubtract = 3,
  BlendMultiply = 4,
  BlendKeepDest = 8,
  BlendInvertDest = 9,
  BlendCopy = 14,
  BlendPremulAlpha = 15,
};
// A colour code is a uint32_t in the screen's layout: 0xFFRRGGBB on a 32-bit screen,
// R5G6B5 on a 16-bit one; the drawing and the text calls all take it. Channels are 0..255.
uint32_t MakeColorCode(int red, int green, int blue);
int ColorCodeToRgb(uint32_t code, int* red, int* green, int* blue);
int SelectBlendMode(int kind, int strength);  // strength 0..255: 255 full, 128 half (the alpha of the draw)
int GetBlendMode(int* kind, int* strength);
int SetUseBlendStrengthAlways(int flag);
// Each channel of what is drawn is multiplied by value / 255 (255 255 255: as it is).
int SelectDrawBrightness(int red, int green, int blue);
int SelectDrawBrightnessCode(int rgb);  // 0x00RRGGBB (not a colour code)
int GetDrawBrightness(int* red, int* green, int* blue);
int SetDrawFilter(int mode);            // 0 nearest, 1 bilinear, 2 anisotropic
int SetMaxAnisotropy(int value);
// The alpha test: a pixel is drawn when its alpha compares as asked with the reference.
enum AlphaTestFunction {
  AlphaTest_Automatic = -1,  // chosen by the blend kind and the graph
  AlphaTest_Never = 1,
  AlphaTest_Less = 2,
  AlphaTest_Equal = 3,
  AlphaTest_LessEqual = 4,
  AlphaTest_Greater = 5,
  AlphaTest_NotEqual = 6,
  AlphaTest_GreaterEqual = 7,
  AlphaTest_Always = 8,
};
int SelectAlphaTest(int mode, int reference);  // an AlphaTestFunction, reference 0..255
int SetDrawZ(float z);
// The draw area (right and bottom exclusive); an empty one makes every draw return 0.
int SetDrawClipRect(int left, int top, int right, int bottom);
int ResetDrawClipRect();
// Sends the collected vertices to the device (clear, target change and present do it too).
int FlushVertexBatch();

// ---------------------------------------------------------------- Drawing
// transparent 1 leaves out the transparent colour and blends alpha channels.
int DrawGraphPlain(int x, int y, int graph, int transparent);
int DrawGraphPlainF(float x, float y, int graph, int transparent);
// x2 < x1 mirrors the picture, y2 < y1 flips it.
int DrawGraphStretched(int x1, int y1, int x2, int y2, int graph, int transparent);
int DrawGraphStretchedF(float x1, float y1, float x2, float y2, int graph, int transparent);
int DrawGraphTurned(int x, int y, int graph, int transparent);
int DrawGraphRect(int x, int y, int sourceX, int sourceY, int width, int height, int graph, int transparent,
                  int turn);
int DrawGraphRectF(float x, float y, int sourceX, int sourceY, int width, int height, int graph, int transparent,
                   int turn);
int DrawGraphRectStretched(float x1, float y1, float x2, float y2, int sourceX, int sourceY, int width, int height,
                           int graph, int transparent);
// Corners of the picture: top-left, top-right, bottom-right, bottom-left.
int DrawGraphQuad(float x1, float y1, float x2, float y2, float x3, float y3, float x4, float y4, int graph,
                  int transparent);
// The picture's centre at (centreX, centreY), scale 1.0 its own size, angle in radians,
// clockwise on the screen (y points down); turn 1 mirrors it first.
int DrawGraphRotated(float centreX, float centreY, double scale, double angle, int graph, int transparent, int turn);
// Positions and sizes in screen pixels; radius in pixels.
int DrawRectangle(int x1, int y1, int x2, int y2, uint32_t colour, int fill);
int DrawSegment(int x1, int y1, int x2, int y2, uint32_t colour);
int DrawDot(int x, int y, uint32_t colour);
int DrawCircle(int x, int y, int radius, uint32_t colour, int fill);

// ---------------------------------------------------------------- Fonts
// A font handle names a face at a size and thickness with its glyph cache. Handle -2 in any
// font call stands for the default font, made on first use.
enum FontType {
  FontTypeNormal = 0,
  FontTypeEdge = 1,                 // an outline in a second colour
  FontTypeAntialiased = 2,
  FontTypeAntialiasedEdge = 3,
  FontTypeAntialiased4x4 = 18,      // rendered 4x larger, 4x4 pixels averaged
  FontTypeAntialiased4x4Edge = 19,
  FontTypeAntialiased8x8 = 34,
  FontTypeAntialiased8x8Edge = 35,
};
constexpr int DefaultFontHandle = -2;

// -1 in size, thickness, fontType, charSetIndex or edgeSize takes the default (16, 6, normal,
// the engine's character set, 1); a null or empty face the default face. handle -1 makes a
// new handle. size: the height in pixels of a line's cell (ascent plus descent); thickness
// 0..9, the weight in hundreds (4 regular, 7 bold: heavier than the face is made bolder);
// edgeSize: the outline's width in pixels. Spacing is added between characters, in pixels.
int CreateFontToHandle(const char* faceName, int size, int thickness, int fontType, int charSetIndex, int edgeSize,
                       int italic, int handle);
int DeleteAllFonts();  // every font, then the default font again
// Faces a program brings: every face of a TrueType/OpenType font file or collection (.ttf,
// .otf, .ttc) is registered, after which CreateFontToHandle, SetDefaultFontFace and the rest
// find it by any name its name table gives (family or full name, in any language, letter
// case aside) before an installed face of that name. The file is read through the file layer,
// so it may lie in an archive. The bytes are kept (AddFontFromMemory copies them) while a face
// of them is registered or a font uses them, until TerminateEngine. Returns the number of
// faces, or -1 with a log line for a file that is missing, no font, damaged or larger than
// 256 MB. Call after InitializeEngine.
int AddFontFile(const char* path);
int AddFontFromMemory(const void* data, size_t size);
int SetFontSpacing(int spacing, int handle);
int SetFontLostFlag(int handle, int* flag);  // *flag becomes 1 when the font is deleted
int GetFontSize(int handle);
int GetFontCellSize(int handle);
int GetFontLineHeight(int handle);
int GetFontSpacing(int handle);
int GetFontUsesTextureCache(int handle);
int IsValidFont(int handle);
// faceName, when given, must hold 256 bytes.
int GetFontCreateParameters(int handle, char* faceName, int* size, int* thickness, int* fontType, int* charSetIndex,
                            int* edgeSize, int* italic);

// Settings copied into every creation.
int SetFontCacheUsesTexture(int useTexture);
int GetFontCacheUsesTexture();
int SetFontCacheBitDepth(int bits);  // 16 forces 16-bit caches for anti-aliased fonts
int GetFontCacheBitDepth();
int SetFontCacheCharCount(int count);  // 0: automatic
int GetFontCacheCharCount();
int SetFontCacheUsePremultipliedAlpha(int flag);
int GetFontCacheUsePremultipliedAlpha();

// The default font's settings; before start-up they are only recorded.
int SetDefaultFontFace(const char* face);
int SetDefaultFontSize(int size);
int SetDefaultFontThickness(int thickness);
int SetDefaultFontType(int type);
int SetDefaultFontCharSet(int charSetIndex);
int SetDefaultFontEdgeSize(int edgeSize);
int SetDefaultFontItalic(int italic);
int SetDefaultFontSpacing(int spacing);
int SetDefaultFont(const char* face, int size, int thickness, int type, int charSetIndex, int edgeSize, int italic);

// Text on one line (no control codes); colours are colour codes. vertical 1 writes top to
// bottom with every glyph turned a quarter clockwise. 0 drawn, -1 bad font or glyph.
int DrawTextWithFont(int x, int y, const char* text, uint32_t colour, int handle, uint32_t edgeColour, int vertical);
int DrawTextWithFontF(float x, float y, const char* text, uint32_t colour, int handle, uint32_t edgeColour, int vertical);
// scaleX and scaleY: 1.0 is the font's own size.
int DrawScaledTextWithFont(float x, float y, double scaleX, double scaleY, const char* text, uint32_t colour, int handle,
                           uint32_t edgeColour, int vertical);
// Formats into 2048 bytes (longer text is cut) and draws it horizontally without edge colour.
int DrawFormattedTextWithFont(int x, int y, uint32_t colour, int handle, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
// The advance of the first length bytes (-1: all), or -1 for a bad font.
int GetTextWidthWithFont(const char* text, int length, int handle, int vertical);

// ---------------------------------------------------------------- Sounds
// A sound handle holds a decoded sound file in up to ten device buffers, used in turn so that
// the sound can overlap itself.
enum PlayType {
  PlayType_Normal = 0,  // play once and return when it has ended (or the window closes)
  PlayType_Back = 1,    // play once in the background
  PlayType_Loop = 3,    // loop in the background until halted
};
int LoadSoundFromFile(const char* fileName, int bufferCount, int unionHandle);
// The same from a sound file's bytes in memory (WAVE, Ogg Vorbis or MP3), loaded at once;
// the block may be released afterwards.
int LoadSoundFromMemory(const void* fileImage, size_t size, int bufferCount, int unionHandle);
// topPositionFlag 1 plays from the start; 0 resumes where the last buffer was.
int StartSound(int handle, int playType, int topPositionFlag);
int HaltSound(int handle);
int IsSoundPlaying(int handle);  // 1, 0, or -1 for a bad handle
int DeleteSound(int handle);
int DeleteAllSounds();
// Volume 0..255: the amplitude is multiplied by (volume / 255)^2.5, that is 50 x log10(volume
// / 255) dB (255: 0 dB, 128: -15 dB, 0: silent), or by (volume / 255)^0.5 with the flatter
// curve of SetSoundVolumeCurve(1); never below -100 dB. Pan -255 (left) .. 255 (right): the
// other side's amplitude is multiplied by ((255 - |pan|) / 255) to the same power, the near
// side keeps its own. The Hundredths forms take hundredths of a decibel directly: volume
// 0..10000 meaning -100 dB..0 dB, pan -10000..10000 the far side's attenuation. Frequency:
// the playback rate in Hz (100..200000; 0 or -1 the data's own rate), which changes pitch
// and speed. The Next forms apply to the next StartSound only.
int SetSoundVolume(int volume, int handle);
int SetSoundChannelVolume(int channel, int volume, int handle);
int SetSoundVolumeHundredths(int value, int handle);
int SetSoundPan(int pan, int handle);
int SetSoundPanHundredths(int pan, int handle);
int SetSoundFrequency(int hertz, int handle);
int SetNextSoundVolume(int volume, int handle);
int SetNextSoundChannelVolume(int channel, int volume, int handle);  // channel 0..7, volume 0..255
int SetNextSoundVolumeHundredths(int value, int handle);             // 0..10000: -100 dB..0 dB
int SetNextSoundPan(int pan, int handle);
int SetNextSoundPanHundredths(int pan, int handle);                  // -10000 (left)..10000 (right)
int SetNextSoundFrequency(int hertz, int handle);
// 0 decodes whole files into memory; 2 keeps the file's bytes in memory and decodes while
// playing, 3 decodes while playing straight from the file (stream sounds); 1 counts as 0.
int SetSoundDataType(int type);
int SetSoundVolumeCurve(int alternate);  // non-zero: the flatter curve

// ---------------------------------------------------------------- Stream sounds, software sounds and players
// Sounds of more than 180 seconds, and those loaded with data type 2 or 3, are stream
// sounds: decoded while they play through a one-second ring that the sound worker refills.
// Before InitializeEngine: 1 plays through the silent output (play positions advance in real
// time, nothing is heard) even when a sound device is there; -1 once the sound system runs.
int SetUseSilentSoundOutput(int flag);
// Before InitializeEngine: 1 (the default) runs the sound worker (stream refills, sounds
// released when finished, players fed) on a thread of its own every 10 ms; 0 runs it in
// PumpWindowMessages instead. -1 once the sound system runs.
int SetSoundWorkerThread(int flag);
// Turns a loaded static sound into a stream sound under the same handle, keeping its
// volumes, pan and frequency (a playing sound stops). 0, also for a stream sound already.
int MakeStreamFromStatic(int handle);
// Releases the sound as soon as it has stopped playing.
int DeleteSoundWhenFinished(int handle);
// One more data entry (at most three, all of the first one's format) after the ones a stream
// sound has; repeats: extra plays, -1 loops forever; storage 0 decoded, 2 file bytes, 3 file.
int AddStreamFile(const char* fileName, int repeats, int handle, int storage, int unionHandle);
int AddStreamMemory(const void* image, int size, int repeats, int handle, int storage, int unionHandle);
// Loop points count samples (sample frames of the decoded data, at its own rate), as
// GetSoundCurrentSample does; 0 is the first.
// The sample where a loop starts again (-1: no loop); a static sound becomes a stream sound.
int SetLoopPoint(int sample, int handle);
// The sample where the sound ends or loops back, not itself played (-1: its end).
int SetLoopEnd(int sample, int handle);

// Length and play position, in milliseconds or in the sound's own samples (sample frames of
// its decoded data, as loop points count them; MP3 without the encoder's delay and padding).
// They count the data, whatever the playback frequency. The position follows loops back to
// their start; a static sound's is that of the buffer played last, 0 after it has played to
// its end. Setting it works while the sound plays (what is heard next is that sample) and
// while it is stopped (StartSound with topPositionFlag 0 starts there); a negative position,
// one at or past the end, and any on a sound whose length is not known are refused with -1.
int GetSoundTotalTime(int handle);              // ms, or -1 when not known
int GetSoundCurrentTime(int handle);            // ms, or -1
int SetSoundCurrentTime(int ms, int handle);
int GetSoundTotalSamples(int handle);
int GetSoundCurrentSample(int handle);
int SetSoundCurrentSample(int sample, int handle);

// A software sound holds PCM samples that the program reads and writes (8-bit unsigned or
// 16-bit signed, channels interleaved); a player queues samples and plays them as they come.
int LoadSoftSound(const char* fileName);                             // decoded from a sound file
int LoadSoftSoundFromImage(const void* image, int size);            // from a sound file's bytes in memory
int MakeSoftSound(int channels, int bits, int samplesPerSec, int sampleCount);  // samples not initialised
int MakeSoftSoundLike(int softSound, int sampleCount);              // the format of another software sound
int MakeSoftSound2Ch16Bit44KHz(int sampleCount);                    // stereo, 16 bits, 44100 Hz
int MakeSoftSound2Ch16Bit22KHz(int sampleCount);                    // stereo, 16 bits, 22050 Hz
int MakeSoftSound2Ch8Bit44KHz(int sampleCount);                     // stereo, 8 bits, 44100 Hz
int MakeSoftSound2Ch8Bit22KHz(int sampleCount);                     // stereo, 8 bits, 22050 Hz
int MakeSoftSound1Ch16Bit44KHz(int sampleCount);                    // mono, 16 bits, 44100 Hz
int MakeSoftSound1Ch16Bit22KHz(int sampleCount);                    // mono, 16 bits, 22050 Hz
int MakeSoftSound1Ch8Bit44KHz(int sampleCount);                     // mono, 8 bits, 44100 Hz
int MakeSoftSound1Ch8Bit22KHz(int sampleCount);                     // mono, 8 bits, 22050 Hz
int DeleteSoftSound(int handle);                                     // -1 for a player
int DeleteAllSoftSounds();                                           // keeps the players
int SaveSoftSound(int handle, const char* fileName);                 // a PCM WAVE file
int GetSoftSoundSampleCount(int handle);
int GetSoftSoundFormat(int handle, int* channels, int* bits, int* samplesPerSec);  // outs may be null
// Channel 2 of a mono sound reads 128 (8 bits) or 0 (16 bits); writes are clamped to the range.
int ReadSoftSoundSample(int handle, int sampleIndex, int* channel1, int* channel2);
int WriteSoftSoundSample(int handle, int sampleIndex, int channel1, int channel2);
void* GetSoftSoundData(int handle);                                  // the sample bytes, or null
int LoadSoundFromSoftSound(int softSound, int bufferCount);          // a new static sound of its samples
int MakeSoftSoundPlayer(int channels, int bits, int samplesPerSec);  // 1 or 2 channels, 8 or 16 bits
int MakeSoftSoundPlayerLike(int softSound);                          // the format of a software sound
int MakeSoftSoundPlayer2Ch16Bit44KHz();                              // stereo, 16 bits, 44100 Hz
int MakeSoftSoundPlayer2Ch16Bit22KHz();                              // stereo, 16 bits, 22050 Hz
int MakeSoftSoundPlayer2Ch8Bit44KHz();                               // stereo, 8 bits, 44100 Hz
int MakeSoftSoundPlayer2Ch8Bit22KHz();                               // stereo, 8 bits, 22050 Hz
int MakeSoftSoundPlayer1Ch16Bit44KHz();                              // mono, 16 bits, 44100 Hz
int MakeSoftSoundPlayer1Ch16Bit22KHz();                              // mono, 16 bits, 22050 Hz
int MakeSoftSoundPlayer1Ch8Bit44KHz();                               // mono, 8 bits, 44100 Hz
int MakeSoftSoundPlayer1Ch8Bit22KHz();                               // mono, 8 bits, 22050 Hz
int DeleteSoftSoundPlayer(int handle);                               // -1 for a software sound
int DeleteAllSoftSoundPlayers();
// Queue samples (same format as the player); -1 when the queue would pass its limit.
int AddSoftSoundToPlayer(int player, int softSound, int firstSample, int sampleCount);
int AddRawSamplesToPlayer(int player, const void* samples, int sampleCount);
int AddOneSampleToPlayer(int player, int channel1, int channel2);
int GetPlayerQueuedSamples(int player);                              // frames not yet written to the device
int GetSoftSoundPlayerFormat(int player, int* channels, int* bits, int* samplesPerSec);
int IsSoftSoundPlayerPlaying(int player);
int IsSoftSoundPlayerEmpty(int player);                              // 1 once everything queued was heard
int StartSoftSoundPlayer(int player);
int StopSoftSoundPlayer(int player);                                 // keeps the queue and the position
int ResetSoftSoundPlayer(int player);                                // stopped, empty, at the start

// ---------------------------------------------------------------- MIDI music
// A music handle holds a Standard MIDI File (format 0 or 1), played by the engine's own
// synthesizer (a General MIDI SoundFont) through its mixer; one music plays at a time, and
// starting one halts the one that plays. Data that are not MIDI are played as a stream
// sound in the direct-play slot instead. Music pauses with the window like sounds.
int LoadMusicMem(const char* fileName);                      // reads the whole file; handle or -1
int LoadMusicFromImage(const void* image, int size);         // copies the bytes (kept until a background load has run)
// There are no program resources on Linux: always -1, with a log line.
int LoadMusicFromResource(const char* name, const char* type);
int StartMusic(int handle, int playType);                    // Normal waits for the end; Loop starts again at the end
int HaltMusic(int handle);                                   // also stops a sound playing in the slot
int IsMusicPlaying(int handle);                              // 1, 0, or -1 for a bad handle
int SetMusicVolume(int volume, int handle);                  // 0..255; also the output volume
// 0..255, linear in decibels from -100 dB to full: 128 is -50 dB.
int SetMusicOutputVolume(int volume);
int GetMusicPlayTime(int handle);                            // ms into the file heard so far, -1 when not playing
int DeleteMusic(int handle);
int DeleteAllMusic();
// Direct play through one slot, without a handle for the program; a new play replaces the old.
int PlayMusicFile(const char* fileName, int playType);
int PlayMusicImage(const void* image, int size, int playType);
int PlayMusicResource(const char* name, const char* type, int playType);  // no resources: -1
int StopPlayedMusic();
int IsPlayedMusicPlaying();
int GetPlayedMusicTime();                                    // ms, or -1 when nothing plays
// The SoundFont (.sf2) the synthesizer is made with; empty or null: the environment variable
// ULMOX_SOUNDFONT, else the General MIDI font of the system. Takes effect at the next start.
int SetMusicSoundFont(const char* path);

// ================================================================ Network
// TCP connections, one listening socket and UDP sockets as handles. Ports are in host
// order (-1: 10001 for connections and listening, no bound port for UDP); addresses are 4
// (IPv4) or 16 (IPv6) bytes in network order. By default a TCP connection carries frames:
// each send travels with its length, and the received length a program is told counts
// only complete frames. The network starts on first use and stops with the engine.
int StartNetwork();
int StopNetwork();
// Handles socket events; with 1 also deletes handles in error or lost and reported (the
// pump calls it so every frame).
int ProcessNetworkEvents(int deleteFinished);
// Handle or -1. Without noWait, waits up to the connect time-out for the connection.
int OpenNetConnection(const unsigned char* address, int port, int noWait);
int OpenNetConnection6(const unsigned char* address, int port, int noWait);
int StartNetListen(int port);   // 0 or -1; one listening socket at a time
int StartNetListen6(int port);
int StopNetListen();
int GetNetListenPort();         // the bound port (useful after listening on port 0)
int CloseNetHandle(int handle);
int GetNetWorkAcceptState(int handle);  // 1 connected, 0 not, -1 invalid or in error
int TakeNewNetConnection();             // the next accepted connection not yet handed out, or -1
int TakeLostNetConnection();            // the next lost connection not yet handed out, or -1
// Framing: bytes of complete frames not yet read. Without: 1 a byte is there, 0 the peer
// closed, -1 nothing now.
int GetNetWorkDataLength(int handle);
int GetNetWorkSendDataLength(int handle);
// Framing: 0, or -1 when fewer bytes have arrived. Without: the count received.
int NetWorkRecv(int handle, void* buffer, int length);
int PeekNetReceive(int handle, void* buffer, int length);
int NetWorkRecvBufferClear(int handle);
// Framing: 0 (the data are queued and sent as frames). Without: the count sent.
int NetWorkSend(int handle, const void* data, int length);
int GetNetPeerAddress(int handle, unsigned char* address);   // IPv4 handles only
int GetNetPeerAddress6(int handle, unsigned char* address);  // IPv6 handles only
int GetNetLocalPort(int handle);
int GetOwnIPv4Address(unsigned char* address);
int LookupHostIPv4(const char* name, unsigned char* address);  // -2: no IPv4 address
int LookupHostIPv6(const char* name, unsigned char* address);
int SetNetConnectTimeout(int milliseconds);  // 0: 2000
int GetNetConnectTimeout();
int SetNetFraming(int flag);                 // for connections made from now on
int GetNetFraming();
int SetNetDeleteAfterLost(int flag);
int GetNetDeleteAfterLost();
// The largest frame a peer may announce (16 MB by default); a longer one closes the
// connection. Data sent go out in frames of at most this size, and never more than 16 MB.
int SetNetMaxFrameSize(int bytes);
int GetNetMaxFrameSize();
// Bytes of received frames a connection holds for the program (64 MB by default): past it
// the engine reads no more from that connection until the program reads, and TCP holds the
// peer back. A frame already begun is completed.
int SetNetReceiveBufferLimit(int bytes);
int GetNetReceiveBufferLimit();
// UDP. Send: bytes sent, UdpResult_TooLarge (datagram too large), UdpResult_NotNow (would
// block), or -1. Receive: bytes, UdpResult_TooLarge (datagram longer than the buffer; the rest
// is lost), UdpResult_NotNow (nothing there), or -1.
enum UdpResult {
  UdpResult_TooLarge = -2,
  UdpResult_NotNow = -3,
};
int CreateUdpSocket(int ipv6, int port);
int SendUdpPacket(int handle, const unsigned char* address, int port, const void* data, int length);
int ReceiveUdpPacket(int handle, unsigned char* address, int* port, void* buffer, int length, int peek);
int IsUdpSendReady(int handle);
int IsUdpDataWaiting(int handle);

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#endif  // ULMOX_H
