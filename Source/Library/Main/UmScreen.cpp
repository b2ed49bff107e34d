// ----------------------------------------------------------------------------
// UmScreen - the graphics as a whole: start-up, shut-down and rebuilds.
// Depends on: UmGraphicsBase (the device), UmGraphics (graph types, textures, the draw
// target), UmFont (the font system), UmWindow (window mode, desktop format), UmLog.
//
// The device sits below the window system, the graphs and the fonts; this module sits
// above all of them and takes each through its steps in turn.
// ----------------------------------------------------------------------------
#include "UmScreen.h"

#include "UmFont.h"
#include "UmGraphics.h"
#include "UmGraphicsBase.h"
#include "UmLog.h"
#include "UmWindow.h"

namespace {

struct ScreenState {
  GraphicsRebuildCallback BeforeRebuild;
  GraphicsRebuildCallback AfterRebuild;
};

ScreenState Screen;

int OpenDeviceForWindow() {
  return OpenGraphicsDevice(GetWindowModeFlag(), GetDesktopColorDepth(), GetDesktopRefreshRate());
}

}  // namespace

int SetGraphicsRebuildCallbacks(GraphicsRebuildCallback before, GraphicsRebuildCallback after) {
  Screen.BeforeRebuild = before;
  Screen.AfterRebuild = after;
  return 0;
}

int CheckFullScreenMode() {
  int width = GetScreenWidthSetting(), height = GetScreenHeightSetting(), depth = GetScreenColorDepthSetting();
  WriteLogFormat("設定されている画面設定 %dx%d %dbit color", width, height, depth);
  // Full screen runs on the desktop mode and scales the frame to it, so every size is
  // shown; of the depths, the presenter converts 16 and 32 bits.
  if (depth == 16 || depth == 32) return 0;
  WriteLogLine("対応している画面モードなし\n");
  if (width == 320 && height == 240) return 0;
  ChangeWindowMode(1);
  return 0;
}

int InitializeGraphicsDevice() {
  if (IsGraphicsDeviceReady()) return 0;
  if (OpenDeviceForWindow() < 0) return -1;
  RegisterGraphTypes();
  ResetDrawSettings();
  SwitchDrawTarget(-4, 0);
  InitializeFontSystem();
  return 0;
}

int TerminateGraphicsDevice() {
  if (!IsGraphicsDeviceReady()) return 0;
  TerminateFontSystem();
  UnregisterGraphTypes();
  CloseGraphicsDevice(1);
  WriteLogLine("Direct3DDevice9 の解放 2\n");
  return 0;
}

int RebuildGraphicsDevice() {
  if (!IsGraphicsDeviceReady()) return -1;
  WaitForPendingGraphLoads();
  if (Screen.BeforeRebuild != nullptr) Screen.BeforeRebuild();
  ReleaseGraphTextures();
  int target = GetDrawTarget();
  int left = 0, top = 0, right = 0, bottom = 0;
  GetDrawTargetClip(&left, &top, &right, &bottom);
  CloseGraphicsDevice(0);
  if (OpenDeviceForWindow() < 0) return -1;
  // A new device starts with the default draw settings, as at start-up.
  ResetDrawSettings();
  RecreateGraphTextures();
  if (SwitchDrawTarget(target, 0) != 0) SwitchDrawTarget(-2, 0);
  for (int i = 0; i < 2; ++i) {
    ClearDrawTarget(nullptr);
    RepaintWindowFromBackBuffer();
  }
  RestoreGraphsAfterRebuild();
  RecreateAllFonts();
  if (Screen.AfterRebuild != nullptr) Screen.AfterRebuild();
  int width = 0, height = 0;
  GetDrawTargetSize(&width, &height);
  if (width >= right && height >= bottom) SetDrawTargetClip(left, top, right, bottom);
  return 0;
}

int ResetGraphicsMode() {
  if (!IsGraphicsDeviceReady()) return 0;
  WriteLogLine("画面モード変更処理を開始します\n");
  if (RebuildGraphicsDevice() != 0) return WriteLogLine("予期せぬ画面モード変更不能現象が起きました2\n");
  WriteLogLine("画面モード変更処理は正常に終了しました\n");
  return 0;
}
