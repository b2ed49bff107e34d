// ----------------------------------------------------------------------------
// UmLog - the log file and the screen log.
//
// Every write opens the file, appends and closes it again, so the log is complete even if
// the process dies. The public writers are declared in Ulmox.h; they always return -1 so an
// error path can write its message and return in one step.
// ----------------------------------------------------------------------------
#pragma once

#include "../Ulmox.h"

constexpr int LogFormatBufferSize = 1024;

// The engine's own log lines are Shift-JIS literals, whatever charset the program chose;
// inside the engine the writers are these, which write them in UTF-8 when the engine's
// charset is UTF-8 (the texts a format puts in stay as they are when they are UTF-8, the
// program's paths and names; engine texts among them are converted too). The public
// WriteLog* of Ulmox.h take the program's own text, in the engine's charset, as it is.
int EngineLogLine(const char* text);
int EngineLogFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
int EngineLogFormatRaw(const char* format, ...) __attribute__((format(printf, 1, 2)));
#ifndef UM_LOG_PUBLIC_WRITERS
#define WriteLogLine EngineLogLine
#define WriteLogFormat EngineLogFormat
#define WriteLogFormatRaw EngineLogFormatRaw
#endif

int StartLog();
// Writes the message, runs the shut-down routine installed below and ends the process with -1.
[[noreturn]] void FatalError(const char* message);
[[noreturn]] void FatalErrorFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
// What FatalError runs before the process ends: the engine installs its shut-down here, so
// the log, which everything reaches, need not reach the engine.
int SetFatalErrorShutdown(void (*shutdown)());
// Path of the current log file (folder + name), empty when output is off or no folder is set.
const char* GetLogFilePath();
int GetLogIndent();
// The log folder becomes the given directory if none was set (engine start-up).
int DefaultLogFolder(const char* currentDirectory);

// ---------------------------------------------------------------- Screen log
constexpr int ScreenLogRows = 80;
constexpr int ScreenLogRowBytes = 255;

// How the screen log measures and draws; filled in by the font system when it starts.
struct ScreenLogBackend {
  int (*CreateFont)(int height);              // font handle or -1
  int (*IsFontAlive)(int font);               // 1 while the handle is valid
  int (*DeleteFont)(int font);
  int (*TextWidth)(int font, const char* text, int bytes);
  int (*DrawText)(int x, int y, const char* text, int font);  // white with a black edge
  int (*ScreenSize)(int* width, int* height);
};
int SetScreenLogBackend(const ScreenLogBackend* backend);
int GetScreenLogBackend(ScreenLogBackend* out);

// Adding, printing, clearing, the drawing flag and the font size are declared in Ulmox.h.
int DrawScreenLog();
int ScreenLogEnd();
// Row text for inspection (tests, the drawing step); null past the rows.
const char* GetScreenLogRow(int row);
int GetScreenLogCurrentRow();
