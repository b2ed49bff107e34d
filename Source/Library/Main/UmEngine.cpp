// ----------------------------------------------------------------------------
// UmEngine - start-up and shut-down in their fixed order, the public-call lock (ApiLock)
// and the machine report.
// Depends on: UmSystem, UmLog, UmMemory, UmWindow, UmInput, UmGraphicsBase, UmNetwork.
// ----------------------------------------------------------------------------
#include "UmEngine.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "PlatformFile.h"
#include "UmASyncLoad.h"
#include "UmFile.h"
#include "UmFont.h"
#include "PlatformSystemInfo.h"
#include "UmBaseFunc.h"
#include "UmGraphicsBase.h"
#include "UmInput.h"
#include "UmNetwork.h"
#include "UmLog.h"
#include "UmMemory.h"
#include "UmMusic.h"
#include "UmSound.h"
#include "UmSoundConvert.h"
#include "UmSystem.h"
#include "UmWindow.h"

EngineLifecycle EngineLife = {};

namespace {

// A manual-reset event: set stays set until reset.
struct WaitEvent {
  std::atomic<int> Signalled;
};

struct ApiLockEntry {
  uint32_t ThreadId;
  WaitEvent* Event;
};

struct ApiLockState {
  TracedLock Guard;
  int Created;
  int Locked;
  int64_t Owner;  // -1 when free
  int Depth;
  int Waiters;
  ApiLockEntry Queue[ApiLockMaxWaiters];
  WaitEvent Events[ApiLockMaxWaiters];
};

ApiLockState ApiLock;
// Creation of the lock's objects must itself be safe when two threads arrive first.
std::atomic<int> ApiLockCreating{0};

// ---------------------------------------------------------------- Subsystems that exist

int StartFileSystem() { return InitializeFileAccess(); }
int InstallDefaultFiles() { return ReplaceFileAccessFunctions(nullptr); }

// The current directory through the file layer, cut to the caller's buffer.
int GetFileLayerCurrentDir(char* out, int size) {
  char buffer[DataPathBufferSize];
  if (GetDataCurrentDir(buffer) < 0 || size <= 0) return -1;
  StrCopyN(out, buffer, size - 1);
  return 0;
}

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

EngineSubsystemHooks DefaultHooks() {
  EngineSubsystemHooks hooks = {};
  hooks.StartArchiveReader = StartFileSystem;
  hooks.InstallDefaultFileAccess = InstallDefaultFiles;
  hooks.GetCurrentDir = GetFileLayerCurrentDir;
  hooks.SetCurrentDir = SetDataCurrentDir;
  hooks.EndArchiveReader = TerminateFileAccess;
  hooks.StartAsyncLoad = StartLoaderAndFileHandles;
  hooks.StopAsyncLoad = StopLoaderAndFileHandles;
  hooks.ProcessAsyncMainThreadRequests = ProcessLoaderMainThreadWork;
  hooks.StartSoundConversion = StartSoundConversion;
  hooks.StartSoundSystem = StartSoundSystem;
  hooks.StopSoundSystem = StopSoundSystem;
  hooks.StopSoundConversion = StopSoundConversion;
  hooks.PauseMedia = PauseAllSounds;
  hooks.SoundPeriodicWork = SoundPeriodicWork;
  hooks.StopPlayedMusic = StopPlayedMusic;
  hooks.ProcessMusicHandles = ProcessMusicHandles;
  hooks.StopNetwork = StopNetwork;
  hooks.ProcessNetworkEvents = ProcessNetworkEvents;
  return hooks;
}

EngineSubsystemHooks Hooks = DefaultHooks();

void CreateApiLockObjects() {
  while (ApiLockCreating.exchange(1) != 0) SleepMs(0);
  if (!ApiLock.Created) {
    for (int i = 0; i < ApiLockMaxWaiters; ++i) {
      ApiLock.Events[i].Signalled.store(0);
      ApiLock.Queue[i] = ApiLockEntry{0, &ApiLock.Events[i]};
    }
    TracedLockInit(&ApiLock.Guard);
    ApiLock.Owner = -1;
    ApiLock.Locked = 0;
    ApiLock.Depth = 0;
    ApiLock.Waiters = 0;
    ApiLock.Created = 1;
  }
  ApiLockCreating.store(0);
}

// Never while a thread holds the lock or waits for it: its objects would vanish under it.
void DestroyApiLockObjects() {
  if (!ApiLock.Created || ApiLock.Locked || ApiLock.Waiters > 0) return;
  TracedLockDelete(&ApiLock.Guard);
  ApiLock.Created = 0;
}

}  // namespace

int SetEngineSubsystemHooks(const EngineSubsystemHooks* hooks) {
  Hooks = hooks != nullptr ? *hooks : DefaultHooks();
  return 0;
}

const EngineSubsystemHooks* GetEngineSubsystemHooks() { return &Hooks; }

// ---------------------------------------------------------------- ApiLock

// First come, first served: a free lock is not taken past threads that queued earlier.
int EnterApiLock() {
  if (!ApiLock.Created) CreateApiLockObjects();
  uint32_t self = GetCurrentEngineThreadId();
  for (;;) {
    UM_LOCK(&ApiLock.Guard);
    bool take = false;
    if (ApiLock.Locked) {
      take = ApiLock.Owner == static_cast<int64_t>(self);
    } else if (ApiLock.Waiters == 0 || ApiLock.Owner == static_cast<int64_t>(self)) {
      take = true;
    } else if (ApiLock.Queue[0].ThreadId == self) {
      WaitEvent* event = ApiLock.Queue[0].Event;
      memmove(&ApiLock.Queue[0], &ApiLock.Queue[1], sizeof(ApiLockEntry) * (ApiLockMaxWaiters - 1));
      ApiLock.Queue[ApiLockMaxWaiters - 1] = ApiLockEntry{0, event};
      --ApiLock.Waiters;
      take = true;
    }
    if (take) {
      ++ApiLock.Depth;
      ApiLock.Locked = 1;
      ApiLock.Owner = self;
      UM_UNLOCK(&ApiLock.Guard);
      return 0;
    }
    if (ApiLock.Waiters >= ApiLockMaxWaiters) {
      UM_UNLOCK(&ApiLock.Guard);
      SleepMs(1);
      continue;
    }
    ApiLockEntry* entry = &ApiLock.Queue[ApiLock.Waiters];
    entry->ThreadId = self;
    WaitEvent* event = entry->Event;
    ++ApiLock.Waiters;
    UM_UNLOCK(&ApiLock.Guard);
    event->Signalled.wait(0);
    event->Signalled.store(0);
  }
}

int LeaveApiLock() {
  if (!ApiLock.Created) return -1;
  UM_LOCK(&ApiLock.Guard);
  WaitEvent* wake = nullptr;
  if (ApiLock.Depth == 1) {
    ApiLock.Locked = 0;
    ApiLock.Owner = -1;
    if (ApiLock.Waiters > 0) wake = ApiLock.Queue[0].Event;
  }
  if (ApiLock.Depth > 0) --ApiLock.Depth;
  UM_UNLOCK(&ApiLock.Guard);
  if (wake != nullptr) {
    wake->Signalled.store(1);
    wake->Signalled.notify_all();
    SleepMs(0);
  }
  return 0;
}

int GetApiLockDepth() {
  if (!ApiLock.Created) return 0;
  UM_LOCK(&ApiLock.Guard);
  int depth = (ApiLock.Locked && ApiLock.Owner == static_cast<int64_t>(GetCurrentEngineThreadId())) ? ApiLock.Depth : 0;
  UM_UNLOCK(&ApiLock.Guard);
  return depth;
}

int GetApiLockWaiterCount() {
  if (!ApiLock.Created) return 0;
  UM_LOCK(&ApiLock.Guard);
  int waiters = ApiLock.Waiters;
  UM_UNLOCK(&ApiLock.Guard);
  return waiters;
}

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
  EngineLife.Terminating = 1;
  UM_HOOK(DeleteAllSoftImages);
  ScreenLogEnd();
  UM_HOOK(StopNetwork);
  UM_HOOK(StopPlayedMusic);
  UM_HOOK(EndModelSystem);

  TerminateGraphicsDevice();
  EndFontSystemPreparation();
  UM_HOOK(EndSoftImageTypes);

  TerminateInput();
  UM_HOOK(StopSoundSystem);
  UM_HOOK(StopSoundConversion);

  TerminateWindowSystem();

  if (EngineLife.ComStarted) {
    UM_HOOK(EndCom);
    WriteLogLine("ＣＯＭを終了... 完了\n");
    EngineLife.ComStarted = 0;
  }
  UM_HOOK(EndTextInput);

  EngineLife.Initialised = 0;

  if (!EngineLife.NoWindow) FinishWindowMessages();

  if (EngineLife.SavedDirectory[0] != '\0') UM_HOOK(SetCurrentDir, EngineLife.SavedDirectory);
  UM_HOOK(EndArchiveReader);

  DumpTrackedAllocations();
  ReleaseSystemLibraries();
  EngineLife.Terminating = 0;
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
  UM_HOOK(BuildMovieTables);
  UM_HOOK(StartArchiveReader);
  UM_HOOK(InstallDefaultFileAccess);

  char directory[260];
  directory[0] = '\0';
  if (Hooks.GetCurrentDir != nullptr) {
    if (Hooks.GetCurrentDir(directory, 256) < 0) directory[0] = '\0';
  } else if (PlatformGetCurrentDirectory(directory, 256) != 0) {
    directory[0] = '\0';
  }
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

  if (Hooks.StartCom != nullptr) {
    WriteLogLine("ＣＯＭの初期化... ");
    if (Hooks.StartCom() != 0) {
      WriteLogLine("ＣＯＭの初期化に失敗しました\n");
    } else {
      WriteLogLine("成功しました\n");
      EngineLife.ComStarted = 1;
    }
  }

  int failed = InitializeWindowSystem() != 0;
  if (!failed && !EngineLife.NoInput) failed = InitializeInput() != 0;
  if (!failed && !EngineLife.NoSound) {
    UM_HOOK(StartSoundConversion);
    UM_HOOK(StartSoundSystem);
  }
  if (!failed && !EngineLife.NoGraphics && !EngineLife.NoWindow) {
    UM_HOOK(StartSoftImageTypes);
    failed = InitializeGraphicsDevice() < 0;
  }
  if (failed) {
    ShutDownStarted();
    EngineLife.Starting = 0;
    return -1;
  }
  UM_HOOK(StartTextInput);

  EngineLife.Initialised = 1;
  if (!GetWindowModeFlag() && !EngineLife.NoWindow) ForceForegroundWindow(1);
  if (!EngineLife.NoGraphics && !EngineLife.NoWindow) {
    SelectDrawTarget(-2);
    SelectDrawTarget(-4);
    UM_HOOK(StartModelTypes);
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
