// ----------------------------------------------------------------------------
// UmLog - the log file and the screen log.
// Depends on: UmSystem (the clock table), UmMemory (long lines), UmBaseFunc, the platform
// file layer. Log and tracked memory need each other: the allocator writes its dump and
// trace lines here, and long log lines are held in tracked memory.
//
// A log line is: elapsed milliseconds, ':', the indentation tabs, the text, CR LF. Texts
// without a final line feed are continued by the next write on the same line.
// ----------------------------------------------------------------------------
#define UM_LOG_PUBLIC_WRITERS  // this file defines both kinds of writer
#include "UmLog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "PlatformCharset.h"
#include "PlatformFile.h"
#include "PlatformHost.h"
#include "UmBaseFunc.h"
#include "UmMemory.h"
#include "UmSystem.h"

namespace {

// Large enough for the 259 bytes of a folder, a separator and the 63 bytes of a file name.
constexpr int LogPathSize = 1024;

// The defaults allow the writers to be called before StartLog: the file name is set, but with no
// folder there is no file.
struct LogState {
  int OutputEnabled = 1;
  int TimeStamp = 1;
  int DateName = 0;
  int DebugOutput = 0;
  char Folder[260] = "";
  char FileName[64] = "Log.txt";
  int StartTime = 0;
  // Shared by the writers of every thread, without a lock: atomics, so that each is read
  // and written whole.
  std::atomic<int> Indent{0};
  // Non-zero while the last text did not end in a line feed; the next write then gets neither time
  // stamp nor tabs.
  std::atomic<int> MidLine{0};
  void (*FatalShutdown)() = nullptr;  // the engine's shut-down, run by FatalError
};

LogState Log;

// The log file's path, empty while output is off or no folder is set. Each writer builds
// it in a buffer of its own: writers on other threads run at the same moment.
void BuildLogPath(char* path, size_t size) {
  // Terminated first, so that the early return leaves an empty path, which the callers take as no
  // file.
  path[0] = '\0';
  if (!Log.OutputEnabled || Log.Folder[0] == '\0') return;
  size_t length = strlen(Log.Folder);
  const char* separator = Log.Folder[length - 1] == '/' ? "" : "/";
  snprintf(path, size, "%s%s%s", Log.Folder, separator, Log.FileName);
}

void DebugOut(const char* text) {
  if (Log.DebugOutput || PlatformHostLogsToConsole()) PlatformDebugOutput(text);
}

// A negative count becomes 0, both for the start time and for the stamps.
int CurrentTicks() {
  int ticks = GetMillisecondCount();
  return ticks < 0 ? 0 : ticks;
}

}  // namespace

// ---------------------------------------------------------------- The engine's own texts

namespace {

bool Utf8Log() { return GetEngineCharset() == EngineCharset_Utf8; }

// Cuts text (of length bytes in the log's charset) to fit size - 1 bytes, on a boundary.
void CutToFit(char* text, size_t length, size_t size) {
  // length is the length the text would have had, as vsnprintf reports it, and not what the buffer
  // holds. Below size nothing was cut off.
  if (length < size) return;
  // A text of three single bytes and one two-byte character needs 5 bytes. With size 5 only 4 are
  // there, so it is cut after the third instead of keeping half a character.
  text[CharBoundaryBefore(text, size - 1, Utf8Log() ? EngineCharset_Utf8 : GetEngineCharset())] = '\0';
}

// A Shift-JIS text as UTF-8 (into out of size bytes); unconvertible bytes become '?'.
void ShiftJisToUtf8(const char* text, char* out, size_t size) {
  // When the conversion fails the bytes are copied as they are, so the message is not lost.
  if (PlatformCodePageToUtf8(932, text, out, size) < 0) snprintf(out, size, "%s", text);
}

// Text that is UTF-8 but for engine texts put into it: every run that is not well-formed
// UTF-8 is read as Shift-JIS. Writes at most size - 1 bytes and a terminator.
void RepairToUtf8(const char* text, char* out, size_t size) {
  size_t at = 0, put = 0, length = strlen(text);
  while (at < length) {
    uint32_t codePoint;
    int step = DecodeUtf8(text + at, length - at, &codePoint);
    // The decoder answers malformed bytes with the replacement character. A text can also contain
    // that character itself, as the three bytes compared here, and must then not be taken as
    // Shift-JIS.
    bool wellFormed = codePoint != ReplacementCharacter || (step == 3 && memcmp(text + at, "\xEF\xBF\xBD", 3) == 0);
    char piece[16];
    size_t pieceLength;
    if (wellFormed) {
      memcpy(piece, text + at, static_cast<size_t>(step));
      pieceLength = static_cast<size_t>(step);
    } else {
      // One Shift-JIS character: a lead byte with its trail, or a single byte.
      char sjis[3] = {text[at], 0, 0};
      step = 1;
      // The test for 0 keeps a lead byte at the very end from taking the terminator as its trail.
      if (IsDoubleByteLead(static_cast<unsigned char>(text[at]), EngineCharset_ShiftJis) && text[at + 1] != 0) {
        sjis[1] = text[at + 1];
        step = 2;
      }
      ShiftJisToUtf8(sjis, piece, sizeof(piece));
      pieceLength = strlen(piece);
    }
    // A piece that does not fit ends the output as a whole, so no character is written in part.
    // put stays at or below size - 1, which keeps the subtraction from wrapping.
    if (pieceLength > size - 1 - put) break;
    memcpy(out + put, piece, pieceLength);
    put += pieceLength;
    at += static_cast<size_t>(step);
  }
  out[put] = '\0';
}

// Formats an engine text (a Shift-JIS format) as the log writes it: in UTF-8 for a UTF-8
// engine, the format converted first so that arguments that are already UTF-8 stay whole.
void FormatEngineText(char* out, size_t size, const char* format, va_list args) {
  if (!Utf8Log()) {
    int n = vsnprintf(out, size, format, args);
    if (n > 0) CutToFit(out, static_cast<size_t>(n), size);
    return;
  }
  // Three times the size, because one Shift-JIS byte can grow to three bytes of UTF-8.
  char utf8Format[LogFormatBufferSize * 3];
  ShiftJisToUtf8(format, utf8Format, sizeof(utf8Format));
  char raw[LogFormatBufferSize * 3];
  int n = vsnprintf(raw, sizeof(raw), utf8Format, args);
  if (n < 0) raw[0] = '\0';
  // Only now can Shift-JIS arguments be told from UTF-8 ones, since both were copied in by the
  // formatting. This step also cuts the text to the caller's size.
  RepairToUtf8(raw, out, size);
}

}  // namespace

int EngineLogLine(const char* text) {
  if (text == nullptr || !Utf8Log()) return WriteLogLine(text);
  size_t length = strlen(text);
  // Each Shift-JIS byte becomes at most three bytes of UTF-8.
  char fixed[1024];
  // Texts of up to 341 bytes fit the stack buffer (341 * 3 + 1 = 1024); longer ones take tracked
  // memory.
  char* converted = length * 3 + 1 <= sizeof(fixed) ? fixed : static_cast<char*>(TrackedAlloc(length * 3 + 1, nullptr, 0xFFFF));
  // Without memory the text is logged unconverted, which is better than losing it.
  if (converted == nullptr) return WriteLogLine(text);
  ShiftJisToUtf8(text, converted, length * 3 + 1);
  WriteLogLine(converted);
  if (converted != fixed) TrackedFree(converted);
  return -1;
}

int EngineLogFormat(const char* format, ...) {
  char buffer[LogFormatBufferSize + 1];
  va_list args;
  va_start(args, format);
  // The size passed is one less than the buffer, which leaves room for the line feed added below.
  FormatEngineText(buffer, LogFormatBufferSize, format, args);
  va_end(args);
  strcat(buffer, "\n");
  return WriteLogLine(buffer);
}

int EngineLogFormatRaw(const char* format, ...) {
  char buffer[LogFormatBufferSize];
  va_list args;
  va_start(args, format);
  FormatEngineText(buffer, sizeof(buffer), format, args);
  va_end(args);
  return WriteLogLine(buffer);
}

// ---------------------------------------------------------------- Fatal errors

int SetFatalErrorShutdown(void (*shutdown)()) {
  Log.FatalShutdown = shutdown;
  return 0;
}

void FatalError(const char* message) {
  // Logged before the shut-down runs, so that the message is in the log whatever happens during
  // it.
  EngineLogLine(message);
  WriteLogLine("\n");
  if (Log.FatalShutdown != nullptr) Log.FatalShutdown();
  exit(-1);
}

void FatalErrorFormat(const char* format, ...) {
  char buffer[LogFormatBufferSize];
  va_list args;
  va_start(args, format);
  FormatEngineText(buffer, sizeof(buffer), format, args);
  va_end(args);
  // The buffer is already in the log's charset. EngineLogLine would convert it a second time.
  WriteLogLine(buffer);
  WriteLogLine("\n");
  if (Log.FatalShutdown != nullptr) Log.FatalShutdown();
  exit(-1);
}

// ---------------------------------------------------------------- Settings

int SetLogOutput(int flag) {
  Log.OutputEnabled = flag != 0;
  return 0;
}
int SetLogTimeStamp(int flag) {
  Log.TimeStamp = flag != 0;
  return 0;
}
// Takes effect at the next StartLog, where the file name is made.
int SetLogDateName(int flag) {
  Log.DateName = flag != 0;
  return 0;
}
int SetLogDebugOutput(int flag) {
  Log.DebugOutput = flag != 0;
  return 0;
}
// A null path clears the folder, and without a folder no log file is written.
int SetLogFolder(const char* path) {
  StrCopyN(Log.Folder, path != nullptr ? path : "", static_cast<int>(sizeof(Log.Folder)) - 1);
  return 0;
}
// Applies only while no folder is set, so a folder chosen by the program wins.
int DefaultLogFolder(const char* currentDirectory) {
  if (Log.Folder[0] == '\0') SetLogFolder(currentDirectory);
  return 0;
}
const char* GetLogFilePath() {
  // One buffer per thread: the returned text stays valid until the same thread asks again.
  static thread_local char path[LogPathSize];
  BuildLogPath(path, sizeof(path));
  return path;
}
int GetLogIndent() { return Log.Indent.load(std::memory_order_relaxed); }

// ---------------------------------------------------------------- File log

int StartLog() {
  if (Log.OutputEnabled) {
    if (Log.DateName) {
      LocalDateTime now;
      GetLocalDateTime(&now);
      snprintf(Log.FileName, sizeof(Log.FileName), "Log%d_%d_%d_%d_%d_%d.txt", now.Year, now.Month, now.Day,
               now.Hour, now.Minute, now.Second);
    } else {
      // Written back each time, because an earlier start may have left a dated name.
      snprintf(Log.FileName, sizeof(Log.FileName), "Log.txt");
    }
    char path[LogPathSize];
    BuildLogPath(path, sizeof(path));
    if (path[0] != '\0') {
      // The writers only append, so the old log is removed and an empty file created here.
      PlatformFileDelete(path);
      PlatformFile* file = PlatformFileOpen(path, PlatformFileMode_Write);
      if (file != nullptr) PlatformFileClose(file);
    }
  }
  Log.Indent.store(0, std::memory_order_relaxed);
  Log.MidLine.store(0, std::memory_order_relaxed);
  // The stamps of WriteLogLine count from this moment.
  Log.StartTime = CurrentTicks();
  return 0;
}

int WriteLogLine(const char* text) {
  // Returns -1 on each path, so the result does not tell whether anything was written.
  if (!AreSystemLibrariesLoaded() || text == nullptr) return -1;

  // Each LF without a CR before it becomes CR LF, up to the first LF that already has one.
  size_t length = strlen(text);
  char fixed[512];
  char* converted = fixed;
  // 255 line feeds would double to 510 bytes and still fit in 512 with the terminator. Anything
  // longer gets twice its length.
  if (length > 255) {
    converted = static_cast<char*>(TrackedAlloc(length * 2 + 1, nullptr, 0xFFFF));
    if (converted == nullptr) return -1;
  }
  size_t out = 0;
  size_t i = 0;
  for (; i < length; ++i) {
    if (text[i] == '\n') {
      // The rest is then copied as it stands: "a\nb\r\nc\n" becomes "a\r\nb\r\nc\n". The test for
      // i keeps the look back inside the text.
      if (i > 0 && text[i - 1] == '\r') break;
      converted[out++] = '\r';
    }
    converted[out++] = text[i];
  }
  memcpy(converted + out, text + i, length - i);
  out += length - i;
  converted[out] = '\0';

  char path[LogPathSize];
  BuildLogPath(path, sizeof(path));
  // Opened and closed for each write, so the handle is not held between lines. If there is no path
  // or the open fails, the text still goes to DebugOut.
  PlatformFile* file = path[0] != '\0' ? PlatformFileOpen(path, PlatformFileMode_Append) : nullptr;
  if (!Log.MidLine.load(std::memory_order_relaxed)) {
    if (Log.TimeStamp) {
      char stamp[32];
      int n = snprintf(stamp, sizeof(stamp), "%d:", CurrentTicks() - Log.StartTime);
      if (file != nullptr) PlatformFileWrite(file, stamp, static_cast<size_t>(n));
      DebugOut(stamp);
    }
    int indent = Log.Indent.load(std::memory_order_relaxed);
    if (indent > 0) {
      char tabs[64];
      // Deeper levels are shown as 63 tabs, which is what the buffer holds.
      int count = indent < 63 ? indent : 63;
      memset(tabs, '\t', static_cast<size_t>(count));
      tabs[count] = '\0';
      if (file != nullptr) PlatformFileWrite(file, tabs, static_cast<size_t>(count));
      DebugOut(tabs);
    }
  }
  if (file != nullptr) PlatformFileWrite(file, converted, out);
  DebugOut(converted);
  // An empty text leaves the flag as it was; there is no last byte to look at.
  if (out > 0) Log.MidLine.store(converted[out - 1] != '\n', std::memory_order_relaxed);
  if (file != nullptr) PlatformFileClose(file);
  if (converted != fixed) TrackedFree(converted);
  return -1;
}

int WriteLogFormat(const char* format, ...) {
  char buffer[LogFormatBufferSize + 1];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buffer, LogFormatBufferSize, format, args);
  va_end(args);
  size_t length = n < 0 ? 0 : static_cast<size_t>(n);
  // vsnprintf reports the full length even when it cut the text. After cutting on a character
  // boundary the real length must be measured again, or the line feed would land behind the
  // terminator.
  if (length >= LogFormatBufferSize) {
    CutToFit(buffer, length, LogFormatBufferSize);
    length = strlen(buffer);
  }
  buffer[length] = '\n';
  buffer[length + 1] = '\0';
  return WriteLogLine(buffer);
}

int WriteLogFormatRaw(const char* format, ...) {
  char buffer[LogFormatBufferSize];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  if (n > 0) CutToFit(buffer, static_cast<size_t>(n), sizeof(buffer));
  return WriteLogLine(buffer);
}

int WriteLogLineWide(const char16_t* text) {
  char buffer[LogFormatBufferSize];
  // 65001 is the code page of UTF-8 and 932 that of Shift-JIS. A failed conversion logs an empty
  // text instead of an undefined buffer.
  if (ConvertWideToMultiByte(Utf8Log() ? 65001 : 932, text, buffer, sizeof(buffer)) < 0) buffer[0] = '\0';
  return WriteLogLine(buffer);
}

// The format and its %ls arguments are formatted as wide text, then converted.
int WriteLogFormatWide(const char16_t* format, ...) {
  if (format == nullptr) return -1;
  wchar_t wideFormat[LogFormatBufferSize];
  int n = 0;
  for (; format[n] != 0 && n < LogFormatBufferSize - 1; ++n) wideFormat[n] = static_cast<wchar_t>(format[n]);
  wideFormat[n] = 0;
  wchar_t formatted[LogFormatBufferSize + 1];
  va_list args;
  va_start(args, format);
  int length = vswprintf(formatted, LogFormatBufferSize, wideFormat, args);
  va_end(args);
  // Unlike vsnprintf, vswprintf returns a negative value when the text does not fit, so the length
  // is taken from the buffer.
  if (length < 0) length = static_cast<int>(wcslen(formatted));
  if (length > LogFormatBufferSize - 1) length = LogFormatBufferSize - 1;
  formatted[length] = L'\n';
  char16_t units[LogFormatBufferSize * 2 + 2];
  size_t u = 0;
  for (int i = 0; i <= length; ++i) {
    uint32_t c = static_cast<uint32_t>(formatted[i]);
    // Where wchar_t has 32 bits, characters beyond 0xFFFF must be split into a surrogate pair:
    // 0x1F600 becomes 0xD83D and 0xDE00. The array has two units for each character for this
    // reason.
    if (c >= 0x10000) {
      c -= 0x10000;
      units[u++] = static_cast<char16_t>(0xD800 + (c >> 10));
      units[u++] = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      units[u++] = static_cast<char16_t>(c);
    }
  }
  units[u] = 0;
  return WriteLogLineWide(units);
}

int LogIndentIn() {
  Log.Indent.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

int LogIndentOut() {
  int indent = Log.Indent.load(std::memory_order_relaxed);
  // A failed exchange reloads indent and tries again. A plain subtraction could take the count
  // below zero when two threads leave the last level together.
  while (indent > 0 && !Log.Indent.compare_exchange_weak(indent, indent - 1, std::memory_order_relaxed)) {
  }
  return 0;
}

// ---------------------------------------------------------------- Screen log

namespace {

// Position counts bytes and Width counts pixels in the current row, since a row can be full by
// either measure. Rows are scrolled by moving them up, so row 0 is the top one.
struct ScreenLogState {
  char Rows[ScreenLogRows][ScreenLogRowBytes + 1] = {};
  int CurrentRow = 0;
  int Position = 0;
  int Width = 0;
  int Draw = 0;
  int Font = -1;
  int FontHeight = 16;
  // Each function pointer may be null and is tested before it is called.
  ScreenLogBackend Backend = {};
};

ScreenLogState Screen;

int EnsureScreenLogFont() {
  if (Screen.Backend.CreateFont == nullptr) return -1;
  // The font may have been deleted outside this module, so the kept handle is checked before it is
  // used again.
  if (Screen.Font != -1 && Screen.Backend.IsFontAlive != nullptr && Screen.Backend.IsFontAlive(Screen.Font)) return Screen.Font;
  Screen.Font = Screen.Backend.CreateFont(Screen.FontHeight);
  return Screen.Font;
}

int VisibleRows() {
  int width = 0, height = 0;
  if (Screen.Backend.ScreenSize == nullptr || Screen.Backend.ScreenSize(&width, &height) != 0 || height <= 0)
    return ScreenLogRows;
  // A screen 480 high with 16-pixel text gives 30 rows, before the limits below.
  // ScreenLogSetFontSize keeps the height above zero.
  int rows = height / Screen.FontHeight;
  if (rows < 1) rows = 1;
  return rows > ScreenLogRows ? ScreenLogRows : rows;
}

void NewScreenLogRow() {
  int visible = VisibleRows();
  if (Screen.CurrentRow < visible - 1) {
    ++Screen.CurrentRow;
  } else {
    // The top row is lost and the others move up by one. With a single visible row nothing is
    // moved, and the row is just cleared below.
    memmove(Screen.Rows[0], Screen.Rows[1], sizeof(Screen.Rows[0]) * static_cast<size_t>(visible - 1));
    Screen.CurrentRow = visible - 1;
  }
  memset(Screen.Rows[Screen.CurrentRow], 0, sizeof(Screen.Rows[0]));
  Screen.Position = 0;
  Screen.Width = 0;
}

void AppendScreenLogChar(const char* character, int bytes) {
  int charWidth = 0;
  int screenWidth = 0, screenHeight = 0;
  // Without a backend or font the width stays 0, and only the byte limit starts a new row.
  if (Screen.Backend.TextWidth != nullptr && EnsureScreenLogFont() != -1)
    charWidth = Screen.Backend.TextWidth(Screen.Font, character, bytes);
  bool tooWide = Screen.Backend.ScreenSize != nullptr && Screen.Backend.ScreenSize(&screenWidth, &screenHeight) == 0 &&
                 charWidth > 0 && Screen.Width + charWidth >= screenWidth;
  // Checked before anything is copied, so a character of several bytes goes to the next row as a
  // whole.
  if (Screen.Position + bytes >= ScreenLogRowBytes || tooWide) NewScreenLogRow();
  memcpy(&Screen.Rows[Screen.CurrentRow][Screen.Position], character, static_cast<size_t>(bytes));
  Screen.Position += bytes;
  Screen.Rows[Screen.CurrentRow][Screen.Position] = '\0';
  Screen.Width += charWidth;
}

}  // namespace

int SetScreenLogBackend(const ScreenLogBackend* backend) {
  Screen.Backend = backend != nullptr ? *backend : ScreenLogBackend{};
  // The handle belonged to the old backend and means nothing to the new one. ScreenLogEnd is the
  // call that deletes the font.
  Screen.Font = -1;
  return 0;
}

int GetScreenLogBackend(ScreenLogBackend* out) {
  if (out == nullptr) return -1;
  *out = Screen.Backend;
  return 0;
}

int ScreenLogAddText(const char* text) {
  if (text == nullptr) return -1;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != 0) {
    int length = CharLengthAt(reinterpret_cast<const char*>(p), GetEngineCharset());
    // Characters of several bytes are passed on whole, so their trail bytes are not mistaken for
    // control characters.
    if (length > 1) {
      AppendScreenLogChar(reinterpret_cast<const char*>(p), length);
      p += length;
      continue;
    }
    unsigned char c = *p++;
    switch (c) {
      case '\t':
        for (int i = 0; i < 4; ++i) AppendScreenLogChar(" ", 1);
        break;
      case '\n': NewScreenLogRow(); break;
      case 0x07: case 0x08: case 0x0B: case 0x0C: case 0x0D: case '?': break;
      // p has already moved on, hence the step back to the character.
      default: AppendScreenLogChar(reinterpret_cast<const char*>(p - 1), 1); break;
    }
  }
  return 0;
}

int ScreenLogPrint(const char* format, ...) {
  if (format == nullptr) return -1;
  char buffer[LogFormatBufferSize];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  ScreenLogAddText(buffer);
  // Printing also switches the display on; ScreenLogAddText alone does not.
  Screen.Draw = 1;
  return 0;
}

// Also switches the display off; the font is kept.
int ScreenLogClear() {
  memset(Screen.Rows, 0, sizeof(Screen.Rows));
  Screen.CurrentRow = 0;
  Screen.Position = 0;
  Screen.Width = 0;
  Screen.Draw = 0;
  return 0;
}

int SetScreenLogDraw(int flag) {
  Screen.Draw = flag != 0;
  return 0;
}

int IsScreenLogDrawn() { return Screen.Draw; }

int ScreenLogSetFontSize(int height) {
  Screen.FontHeight = height < 0 ? 16 : (height == 0 ? 16 : height);
  if (Screen.Font != -1 && Screen.Backend.DeleteFont != nullptr) Screen.Backend.DeleteFont(Screen.Font);
  // Forgetting the handle makes EnsureScreenLogFont create a font of the new height.
  Screen.Font = -1;
  EnsureScreenLogFont();
  return 0;
}

int DrawScreenLog() {
  if (!Screen.Draw || Screen.Backend.DrawText == nullptr || EnsureScreenLogFont() == -1) return -1;
  int visible = VisibleRows();
  // The screen may have shrunk since the rows were written, so the visible count limits the loop
  // as well.
  for (int row = 0; row <= Screen.CurrentRow && row < visible; ++row)
    Screen.Backend.DrawText(0, row * Screen.FontHeight, Screen.Rows[row], Screen.Font);
  return 0;
}

// The rows stay as they are, and a later DrawScreenLog creates a font again.
int ScreenLogEnd() {
  if (Screen.Font != -1 && Screen.Backend.DeleteFont != nullptr) Screen.Backend.DeleteFont(Screen.Font);
  Screen.Font = -1;
  return 0;
}

// Points into the live row, whose text changes with later output.
const char* GetScreenLogRow(int row) {
  if (row < 0 || row >= ScreenLogRows) return nullptr;
  return Screen.Rows[row];
}

int GetScreenLogCurrentRow() { return Screen.CurrentRow; }
