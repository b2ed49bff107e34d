// ----------------------------------------------------------------------------
// UmEngine - start-up and shut-down in their fixed order, the machine report and the
// subsystem calls the window system makes. The root of the modules: nothing includes it.
// Depends on: UmEngineState, UmSystem, UmLog, UmMemory, UmBaseFunc, UmFile, UmASyncLoad,
// UmWindow, UmInput, UmGraphicsBase, UmScreen, UmFont, UmHandle, UmSound, UmSoundConvert,
// UmMusic, UmNetwork, PlatformSystemInfo.
// ----------------------------------------------------------------------------
#include "UmEngine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "UmASyncLoad.h"
#include "UmFile.h"
#include "UmFont.h"
#include "PlatformSystemInfo.h"
#include "UmBaseFunc.h"
#include "UmGraphicsBase.h"
#include "UmHandle.h"
#include "UmInput.h"
#include "UmNetwork.h"
#include "UmLog.h"
#include "UmScreen.h"
#include "UmMemory.h"
#include "UmMusic.h"
#include "UmSound.h"
#include "UmSoundConvert.h"
#include "UmSystem.h"
#include "UmWindow.h"

namespace {

// ---------------------------------------------------------------- Subsystems the window drives

// The File handle type lives with the loader: both start and stop with the window system.
int StartLoaderAndFileHandles() {
  if (StartFileHandles() != 0) return -1;
  return StartAsyncLoad();
}
int StopLoaderAndFileHandles() {
  StopAsyncLoad();
  return EndFileHandles();
}

// The loader keeps its own 2 ms budget.
int ProcessLoaderMainThreadWork(int) { return ProcessAsyncMainThreadRequests(); }

constexpr EngineSubsystemHooks EngineSubsystems = {
    StartLoaderAndFileHandles, StopLoaderAndFileHandles, PauseAllSounds,      SoundPeriodicWork,
    ProcessLoaderMainThreadWork, ProcessMusicHandles,    ProcessNetworkEvents, RefreshKeyboardState,
    NoteMouseClick,              ResetGraphicsMode};

// Filled before main: the window system drives the subsystems from its first message on.
const int SubsystemsInstalled = SetEngineSubsystemHooks(&EngineSubsystems);

// ---------------------------------------------------------------- The screen log's text

// The screen log draws through an edged font of its own, white with a black edge, onto the
// frame being presented.
int ScreenLogCreateFont(int height) { return CreateFontToHandle(nullptr, height, -1, FontTypeEdge, -1, 1, 0, -1); }
int ScreenLogDeleteFont(int font) { return IsValidFont(font) == 1 ? ReleaseHandle(font) : -1; }
int ScreenLogTextWidth(int font, const char* text, int bytes) { return GetTextWidthWithFont(text, bytes, font, 0); }
int ScreenLogDrawText(int x, int y, const char* text, int font) {
  return DrawTextWithFont(x, y, text, MakeColorCode(255, 255, 255), font, MakeColorCode(0, 0, 0), 0);
}
int ScreenLogScreenSize(int* width, int* height) { return QueryGraphSize(-2, width, height); }

constexpr ScreenLogBackend ScreenLogOnScreen = {ScreenLogCreateFont, IsValidFont,        ScreenLogDeleteFont,
                                                ScreenLogTextWidth,  ScreenLogDrawText, ScreenLogScreenSize};
const int ScreenLogInstalled = SetScreenLogBackend(&ScreenLogOnScreen);

}  // namespace

// ---------------------------------------------------------------- Machine report

int LogSystemInformation() {
  WriteLogLine("システムの情報を出力します\n");
  LogIndentIn();
  WriteLogFormat("ＵＭライブラリ Ver%s", EngineVersionText);

  PlatformCpuFeatures cpu;
  PlatformGetCpuFeatures(&cpu);
  int hasCpuid = PlatformHasCpuid();
  // Without the identification instruction the 100 ms speed measurement is skipped too.
  CollectProcessorFacts(hasCpuid && cpu.HasTsc);
  CollectSystemInformation();
  const ProcessorFacts* facts = GetProcessorFacts();
  WriteLogFormat("論理プロセッサの数 : %d", facts->LogicalProcessors);

  WriteLogLine("ＯＳ  ");
  WriteLogFormat("%s", GetSystemInformationRecord()->OsText);

  if (!hasCpuid) {
    WriteLogLine("ＣＰＵＩＤ命令は使えません\n");
  } else {
    if (facts->HasTsc) WriteLogFormat("ＣＰＵ動作速度：大体%.2fGHz", static_cast<double>(facts->CyclesPerSecond) / 1e9);
    if (!facts->MmxUsable) {
      WriteLogLine("ＭＭＸは使えません\n");
    } else {
      WriteLogLine("ＭＭＸ命令を使用します\n");
      if (facts->SseUsable) WriteLogLine("ＳＳＥ命令が使用可能です\n");
      if (facts->SseUsable && facts->Sse2Usable) WriteLogLine("ＳＳＥ２命令が使用可能です\n");
    }
    char vendor[13];
    PlatformGetCpuVendor(vendor);
    WriteLogLine("ＣＰＵベンダ：");
    WriteLogLine(vendor);
    WriteLogLine("\n");
    if (cpu.Brand[0] != '\0') WriteLogFormat("ＣＰＵ名：%s", cpu.Brand);
  }
  LogIndentOut();
  return 0;
}

// ---------------------------------------------------------------- Shut-down

namespace {

// The shut-down body for whatever was started; also the failure path of start-up.
void ShutDownStarted() {
  EngineLife.Terminating = EngineShuttingDown;
  ScreenLogEnd();
  StopNetwork();
  StopPlayedMusic();

  TerminateGraphicsDevice();
  EndFontSystemPreparation();

  TerminateInput();
  StopSoundSystem();
  StopSoundConversion();

  TerminateWindowSystem();

  EngineLife.Initialised = 0;

  if (!EngineLife.NoWindow) FinishWindowMessages();

  if (EngineLife.SavedDirectory[0] != '\0') SetDataCurrentDir(EngineLife.SavedDirectory);
  TerminateFileAccess();

  DumpTrackedAllocations();
  ReleaseSystemLibraries();
  EngineLife.Terminating = EngineNotEnding;
}

// What FatalError runs before the process ends.
void ShutDownForFatalError() {
  ShutDownStarted();
  DestroyApiLockObjects();
}

// Installed before main, as the engine is there from the start.
const int FatalShutdownInstalled = SetFatalErrorShutdown(ShutDownForFatalError);

int InitializeBody() {
  if (EngineLife.Initialised) return 0;
  EngineLife.Starting = 1;
  EngineLife.EndRequested = 0;

  LoadSystemLibraries();
  InitializeFileAccess();
  ReplaceFileAccessFunctions(nullptr);

  char directory[260];
  static_assert(sizeof(directory) >= DataPathBufferSize, "the file layer fills DataPathBufferSize bytes");
  if (GetDataCurrentDir(directory) < 0) directory[0] = '\0';
  StrCopyN(EngineLife.SavedDirectory, directory, static_cast<int>(sizeof(EngineLife.SavedDirectory)) - 1);
  DefaultLogFolder(directory);

  StartLog();

  if (!EngineLife.NoWindow) {
    // The display is needed for the mode and depth checks; without one the window step
    // below reports the failure.
    int haveDisplay = StartWindowingSystem() == 0;
    if (haveDisplay && !GetWindowModeFlag()) CheckFullScreenMode();
    int desktopBits = haveDisplay ? GetDesktopColorDepth() : 0;
    if ((desktopBits == 24 && GetWindowModeFlag()) || GetScreenColorDepthSetting() == 24) {
      WriteLogLine("ＵＭライブラリは２４ビットカラーモードに対応していません\n");
      ShutDownStarted();
      EngineLife.Starting = 0;
      return -1;
    }
  }

  SelectPerformanceCounter();
  // The pads are found while the processor clock is measured, which leaves the window
  // library alone; input start-up then takes what was found. The font libraries load
  // meanwhile too, for the first font the program makes.
  if (!EngineLife.NoInput) BeginLookingForPads();
  if (!EngineLife.NoGraphics && !EngineLife.NoWindow) PrepareFontSystem();
  LogSystemInformation();
  FinishLookingForPads();
  InstallDefaultRestoreRoutine();

  int failed = InitializeWindowSystem() != 0;
  if (!failed && !EngineLife.NoInput) failed = InitializeInput() != 0;
  if (!failed && !EngineLife.NoSound) {
    StartSoundConversion();
    SetSoundCompanionType(MusicSoundCompanion());  // music plays through sounds
    StartSoundSystem();
  }
  if (!failed && !EngineLife.NoGraphics && !EngineLife.NoWindow) {
    failed = InitializeGraphicsDevice() < 0;
  }
  if (failed) {
    ShutDownStarted();
    EngineLife.Starting = 0;
    return -1;
  }
  EngineLife.Initialised = 1;
  if (!GetWindowModeFlag() && !EngineLife.NoWindow) ForceForegroundWindow(1);
  if (!EngineLife.NoGraphics && !EngineLife.NoWindow) {
    SelectDrawTarget(-2);
    SelectDrawTarget(-4);
  }
  EngineLife.Starting = 0;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------- Public operations

int InitializeEngine() {
  EnterApiLock();
  int result = InitializeBody();
  LeaveApiLock();
  return result;
}

int TerminateEngine() {
  EnterApiLock();
  if (EngineLife.Initialised) ShutDownStarted();
  LeaveApiLock();
  DestroyApiLockObjects();
  return 0;
}

int SetRunWithoutWindow(int flag) {
  if (EngineLife.Initialised) return -1;
  EngineLife.NoWindow = flag != 0;
  return 0;
}
int SetRunWithoutGraphics(int flag) {
  if (EngineLife.Initialised) return -1;
  EngineLife.NoGraphics = flag != 0;
  return 0;
}
int SetRunWithoutSound(int flag) {
  if (EngineLife.Initialised) return -1;
  EngineLife.NoSound = flag != 0;
  return 0;
}
int SetRunWithoutInput(int flag) {
  if (EngineLife.Initialised) return -1;
  EngineLife.NoInput = flag != 0;
  return 0;
}
int IsEngineInitialised() { return EngineLife.Initialised; }
