// ----------------------------------------------------------------------------
// UmGraphicsBase - the screen on the software graphics device.
// Depends on: UmEngineState (life-cycle flags), UmBaseFunc, UmLog, UmMemory, UmSystem
// (clocks) and the platform screen layer, which shows finished frames. It sits below the
// window system and the graphs: what it needs of them (window mode, desktop format, whether
// the window is minimised or active) is passed in by its callers.
//
// The back buffer lives in engine memory in the desktop's layout (X8R8G8B8 on 32-bit
// desktops); presenting copies it into the window, scaled to the client area, and then
// paces the caller with the vertical-blank clock.
// ----------------------------------------------------------------------------
#include "UmGraphicsBase.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "PlatformHost.h"
#include "PlatformScreen.h"
#include "UmBaseFunc.h"
#include "UmEngineState.h"
#include "UmLog.h"
#include "UmMemory.h"
#include "UmSoftBands.h"
#include "UmSystem.h"

namespace {

constexpr int DefaultScreenWidth = 640;
constexpr int DefaultScreenHeight = 480;
constexpr int DefaultColorDepth = 16;
constexpr int SoftwareMaxTextureSize = 4096;
constexpr int DefaultRefreshHz = 60;
constexpr int FrontScreenIntervalMs = 32;

struct ScreenSettings {
  int Width = DefaultScreenWidth;
  int Height = DefaultScreenHeight;
  int ColorDepth = DefaultColorDepth;
  int RefreshRate = 0;
  int ClearRed = 0, ClearGreen = 0, ClearBlue = 0;
  int WaitVSync = 1;
  int DrawThreads = 0;  // 0: by the processors
};

struct GraphicsDeviceState {
  int Ready;
  int BackFormat;
  int BytesPerPixel;
  int Pitch;            // of BackBuffer
  uint8_t* BackBuffer;  // where the frame is drawn: OwnBuffer, or the window's own pixels
  uint8_t* OwnBuffer;   // engine memory, OwnPitch = width x bytes per pixel
  int OwnPitch;
  int Direct;           // BackBuffer is the window's pixels: presenting needs no copy
  uint8_t* FrontBuffer;  // the offscreen front buffer of full-screen front drawing
  uint16_t* DepthBuffer;
  int DepthWidth, DepthHeight;
  int DepthDirty;  // something was drawn with depth since the last clear
  int Target;
  int TargetWidth, TargetHeight;
  ClipRectangle Clip;
  int InPresent;
  int64_t RefreshInterval;  // microseconds
  int64_t BlankOrigin;
  int64_t LastBlank;
  int LastFrontPresent;
  int FormatSlots[TextureFormatSlot_Count];
  DeviceCaps Caps;
  int RestoreRoutineInstalled;
};

ScreenSettings Settings;
GraphicsDeviceState Device;

// Threads that draw at most, and at most by default: a 640 x 480 frame cut finer gains little.
constexpr int MaxDrawThreads = 64;
constexpr int DefaultMaxDrawThreads = 16;
const char* const DrawThreadsVariable = "ULMOX_DRAW_THREADS";

// The program's count, else the environment's (for tests), else one per processor.
int DrawThreadsToUse() {
  if (Settings.DrawThreads > 0) return Settings.DrawThreads;
  const char* text = getenv(DrawThreadsVariable);
  if (text != nullptr && text[0] != '\0') {
    char* end = nullptr;
    long value = strtol(text, &end, 10);
    if (*end == '\0' && value >= 1 && value <= MaxDrawThreads) return static_cast<int>(value);
  }
  int processors = GetProcessorFacts()->LogicalProcessors;
  return std::clamp(processors, 1, DefaultMaxDrawThreads);
}

// ---------------------------------------------------------------- Formats

// What the software device can hold in a texture or draw into.
int CheckFormat(int format, int asTarget) {
  switch (format) {
    case DeviceFormat_X8R8G8B8:
    case DeviceFormat_R5G6B5:
    case DeviceFormat_X1R5G5B5:
    case DeviceFormat_A8R8G8B8:
      return 1;
    case DeviceFormat_A1R5G5B5:
    case DeviceFormat_A4R4G4B4:
      return asTarget ? 0 : 1;
    default:
      return 0;
  }
}

int ChooseFormat(const int* candidates, int count, int asTarget) {
  for (int i = 0; i < count; ++i)
    if (CheckFormat(candidates[i], asTarget)) return candidates[i];
  return DeviceFormat_Unknown;
}

// Picks one slot and logs the choice; -1 when a required slot has no format.
int ChooseSlot(int slot, std::initializer_list<int> candidates, int asTarget, const char* chosenText,
               const char* missingText, int required) {
  int format = ChooseFormat(candidates.begin(), static_cast<int>(candidates.size()), asTarget);
  Device.FormatSlots[slot] = format;
  if (format != DeviceFormat_Unknown) {
    WriteLogFormat(chosenText, DeviceFormatName(format));
    return 0;
  }
  WriteLogLine(missingText);
  return required ? -1 : 0;
}

int ChooseFormatTable() {
  int back = Device.BackFormat;
  if (ChooseSlot(TextureFormatSlot_Color16, {DeviceFormat_R5G6B5, DeviceFormat_X1R5G5B5}, 0,
                 "16bit カラーフォーマットは %s です", "使用できる 16bit カラーフォーマットが見つかりませんでした\n", 1) < 0)
    return -1;
  Device.FormatSlots[TextureFormatSlot_Color32] =
      CheckFormat(DeviceFormat_X8R8G8B8, 0) ? DeviceFormat_X8R8G8B8 : Device.FormatSlots[TextureFormatSlot_Color16];
  WriteLogFormat("32bit カラーフォーマットは %s です", DeviceFormatName(Device.FormatSlots[TextureFormatSlot_Color32]));
  if (ChooseSlot(TextureFormatSlot_Alpha16, {DeviceFormat_A4R4G4B4, DeviceFormat_A8R8G8B8}, 0,
                 "アルファ付き 16bit カラーフォーマットは %s です",
                 "使用できるアルファ付き 16bit カラーフォーマットが見つかりませんでした\n", 1) < 0)
    return -1;
  if (ChooseSlot(TextureFormatSlot_Alpha32, {DeviceFormat_A8R8G8B8, DeviceFormat_A4R4G4B4}, 0,
                 "アルファ付き 32bit カラーフォーマットは %s です",
                 "使用できるアルファ付き 32bit カラーフォーマットが見つかりませんでした\n", 1) < 0)
    return -1;
  if (ChooseSlot(TextureFormatSlot_AlphaTest16, {DeviceFormat_A1R5G5B5, DeviceFormat_A8R8G8B8, DeviceFormat_A4R4G4B4}, 0,
                 "アルファテスト用 16bit カラーフォーマットは %s です",
                 "使用できるアルファテスト用 16bit カラーフォーマットが見つかりませんでした\n", 1) < 0)
    return -1;
  if (ChooseSlot(TextureFormatSlot_AlphaTest32, {DeviceFormat_A8R8G8B8, DeviceFormat_A1R5G5B5, DeviceFormat_A4R4G4B4}, 0,
                 "アルファテスト用 32bit カラーフォーマットは %s です",
                 "使用できるアルファテスト用 32bit カラーフォーマットが見つかりませんでした\n", 1) < 0)
    return -1;
  // The software device keeps no block-compressed textures: each takes its fallback.
  Device.FormatSlots[TextureFormatSlot_S3tc1] = Device.FormatSlots[TextureFormatSlot_AlphaTest16];
  for (int slot = TextureFormatSlot_S3tc2; slot <= TextureFormatSlot_S3tc5; ++slot)
    Device.FormatSlots[slot] = Device.FormatSlots[TextureFormatSlot_Alpha32];

  int other16 = back == DeviceFormat_X1R5G5B5 ? DeviceFormat_R5G6B5 : DeviceFormat_X1R5G5B5;
  int first16 = (back == DeviceFormat_R5G6B5 || back == DeviceFormat_X1R5G5B5) ? back : DeviceFormat_R5G6B5;
  if (first16 == DeviceFormat_R5G6B5 && back != DeviceFormat_R5G6B5) other16 = DeviceFormat_X1R5G5B5;
  ChooseSlot(TextureFormatSlot_Target16, {first16, other16, DeviceFormat_X8R8G8B8}, 1,
             "描画用 16bit カラーフォーマットは %s です", "使用できる描画用 16bit カラーフォーマットがありませんでした\n", 0);
  ChooseSlot(TextureFormatSlot_Target32, {DeviceFormat_X8R8G8B8, DeviceFormat_R5G6B5, DeviceFormat_X1R5G5B5}, 1,
             "描画用 32bit カラーフォーマットは %s です", "使用できる描画用 32bit カラーフォーマットがありませんでした\n", 0);
  ChooseSlot(TextureFormatSlot_TargetAlpha32, {DeviceFormat_A8R8G8B8, DeviceFormat_A4R4G4B4}, 1,
             "描画用アルファ付き 32bit カラーフォーマットは %s です",
             "使用できる描画用アルファ付き 32bit カラーフォーマットがありませんでした\n", 0);
  return 0;
}

// The software depth buffer takes every depth format.
void ChooseDepthFormats() {
  Device.FormatSlots[TextureFormatSlot_Depth16] = DeviceFormat_D16;
  Device.FormatSlots[TextureFormatSlot_Depth24] = DeviceFormat_D24X8;
  Device.FormatSlots[TextureFormatSlot_Depth32] = DeviceFormat_D32;
  WriteLogFormat("16bit Zバッファフォーマットは %s です", DeviceFormatName(DeviceFormat_D16));
  WriteLogFormat("24bit Zバッファフォーマットは %s です", DeviceFormatName(DeviceFormat_D24X8));
  WriteLogFormat("32bit Zバッファフォーマットは %s です", DeviceFormatName(DeviceFormat_D32));
}

int ScreenLayout(int format) {
  switch (format) {
    case DeviceFormat_R5G6B5: return ScreenPixelLayout_R5G6B5;
    case DeviceFormat_X1R5G5B5: return ScreenPixelLayout_X1R5G5B5;
    default: return ScreenPixelLayout_X8R8G8B8;
  }
}

uint32_t ClearColorValue() {
  uint32_t r = static_cast<uint32_t>(Settings.ClearRed) & 0xFF;
  uint32_t g = static_cast<uint32_t>(Settings.ClearGreen) & 0xFF;
  uint32_t b = static_cast<uint32_t>(Settings.ClearBlue) & 0xFF;
  switch (Device.BackFormat) {
    case DeviceFormat_R5G6B5: return ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3);
    case DeviceFormat_X1R5G5B5: return ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3);
    default: return (r << 16) | (g << 8) | b;  // alpha 0, as the clear writes it
  }
}


void CopyFrame(uint8_t* to, int toPitch, const uint8_t* from, int fromPitch) {
  size_t rowBytes = static_cast<size_t>(Settings.Width) * Device.BytesPerPixel;
  if (toPitch == fromPitch && static_cast<size_t>(toPitch) == rowBytes) {
    memcpy(to, from, rowBytes * Settings.Height);
    return;
  }
  for (int y = 0; y < Settings.Height; ++y)
    memcpy(to + static_cast<size_t>(y) * toPitch, from + static_cast<size_t>(y) * fromPitch, rowBytes);
}

// Leaves the window's pixels for engine memory, keeping the frame; called before anything
// that may free or resize them.
void DetachFromWindow() {
  if (!Device.Direct) return;
  FinishSoftCommands();
  CopyFrame(Device.OwnBuffer, Device.OwnPitch, Device.BackBuffer, Device.Pitch);
  Device.BackBuffer = Device.OwnBuffer;
  Device.Pitch = Device.OwnPitch;
  Device.Direct = 0;
}

// Draws straight into the window's pixels whenever they match the frame one to one, so
// that presenting is no copy at all; otherwise into engine memory.
void SyncBackBuffer() {
  if (!Device.Ready) return;
  int layout = ScreenLayout(Device.BackFormat);
  if (Device.Direct && !PlatformScreenDirectStillValid(Device.BackBuffer, Settings.Width, Settings.Height)) DetachFromWindow();
  if (Device.Direct) return;
  int pitch = 0;
  uint8_t* direct =
      static_cast<uint8_t*>(PlatformScreenDirectPixels(Settings.Width, Settings.Height, layout, &pitch));
  if (direct == nullptr) return;
  FinishSoftCommands();
  CopyFrame(direct, pitch, Device.OwnBuffer, Device.OwnPitch);
  Device.BackBuffer = direct;
  Device.Pitch = pitch;
  Device.Direct = 1;
}

// The frame as drawn so far, in the buffer it is drawn into, every queued command written:
// what anything that reads or shows the pixels needs.
void SettleBackBuffer() {
  SyncBackBuffer();
  FinishSoftCommands();
}

// ---------------------------------------------------------------- Device life

void ReleaseDevice() {
  StopSoftBandWorkers();
  DetachFromWindow();
  if (Device.OwnBuffer != nullptr) UM_FREE(Device.OwnBuffer);
  if (Device.FrontBuffer != nullptr) UM_FREE(Device.FrontBuffer);
  if (Device.DepthBuffer != nullptr) UM_FREE(Device.DepthBuffer);
  Device.BackBuffer = nullptr;
  Device.OwnBuffer = nullptr;
  Device.FrontBuffer = nullptr;
  Device.DepthBuffer = nullptr;
  Device.Ready = 0;
  PlatformScreenRelease();
}

int ChooseBackBufferFormat(int windowed, int desktopBits) {
  if (windowed) {
    // Windowed: the desktop's layout, so that presenting is a plain copy.
    switch (desktopBits) {
      case 16: Device.BackFormat = DeviceFormat_R5G6B5; Settings.ColorDepth = 16; break;
      case 15: Device.BackFormat = DeviceFormat_X1R5G5B5; Settings.ColorDepth = 16; break;
      default: Device.BackFormat = DeviceFormat_X8R8G8B8; Settings.ColorDepth = 32; break;
    }
    return 0;
  }
  if (Settings.ColorDepth == 16) Device.BackFormat = DeviceFormat_R5G6B5;
  else if (Settings.ColorDepth == 32) Device.BackFormat = DeviceFormat_X8R8G8B8;
  else return WriteLogLine("非対応のバックバッファービット深度が指定されました\n");
  return 0;
}

void ClearBackBufferWhole() {
  ClipRectangle whole = {0, 0, Settings.Width, Settings.Height};
  SoftFillPixels(Device.BackBuffer, Device.Pitch, Device.BytesPerPixel, whole, ClearColorValue());
}

void PresentPixels() {
  // A failed present ends the step; the frame is simply not shown.
  PlatformScreenPresent(Device.BackBuffer, Device.Pitch, ScreenLayout(Device.BackFormat), Settings.Width,
                        Settings.Height);
}

int CreateDevice(int windowed, int desktopBits, int desktopRefresh) {
  WriteLogLine("IDirect3D9 オブジェクトを取得します.... ");
  WriteLogLine("成功\n");
  if (ChooseBackBufferFormat(windowed, desktopBits) < 0) return -1;
  WriteLogLine("IDirect3DDevice9 オブジェクトを取得します.... ");
  Device.BytesPerPixel = Device.BackFormat == DeviceFormat_X8R8G8B8 ? 4 : 2;
  Device.OwnPitch = Settings.Width * Device.BytesPerPixel;
  size_t bytes = static_cast<size_t>(Device.OwnPitch) * static_cast<size_t>(Settings.Height);
  Device.OwnBuffer = static_cast<uint8_t*>(UM_ALLOC(bytes));
  if (Device.OwnBuffer == nullptr) return WriteLogLine("Direct3DDevice9 の作成に失敗しました\n");
  Device.BackBuffer = Device.OwnBuffer;
  Device.Pitch = Device.OwnPitch;
  Device.Direct = 0;
  // No hardware does the vertex work of this device.
  WriteLogLine("ソフトウエア頂点演算を使用します\n");
  ClearBackBufferWhole();
  PresentPixels();

  int refresh = desktopRefresh;
  if (!windowed && Settings.RefreshRate > 0) refresh = Settings.RefreshRate;
  if (refresh <= 0) refresh = DefaultRefreshHz;
  Device.RefreshInterval = 1000000 / refresh;
  Device.BlankOrigin = GetMicrosecondCount();
  Device.LastBlank = Device.BlankOrigin;
  WriteLogLine("成功\n");

  Device.Caps = DeviceCaps{};
  Device.Caps.MaxTextureWidth = SoftwareMaxTextureSize;
  Device.Caps.MaxTextureHeight = SoftwareMaxTextureSize;
  Device.Caps.TextureSizeLimit = SoftwareMaxTextureSize;
  Device.Caps.NeedsPowerOfTwo = 0;
  Device.Caps.MaxSimultaneousTextures = 1;
  Device.Caps.MaxPrimitiveCount = 0xFFFFF;
  Device.Caps.MaxVertexIndex = 0xFFFFFF;
  // The rasteriser subtracts in the blend itself.
  Device.Caps.NativeSubtractiveBlend = 1;
  WriteLogFormat("Driver:%s  Description:%s", "ulmox-software", "software device, frames shown through SDL");
  const char* name = DeviceFormatName(Device.BackFormat);
  WriteLogFormat("画面のフォーマットは %s です", name);
  ChooseDepthFormats();
  if (ChooseFormatTable() < 0) return -1;
  WriteLogFormat("一度に描画できるプリミティブの最大数:%d", Device.Caps.MaxPrimitiveCount);
  WriteLogFormat("対応している最大頂点インデックス:%d", Device.Caps.MaxVertexIndex);
  WriteLogFormat("同時にレンダリングできるバッファの数:%d", 1);
  WriteLogFormat("最大テクスチャサイズ　幅:%d 高さ:%d", Device.Caps.MaxTextureWidth, Device.Caps.MaxTextureHeight);
  WriteLogFormat("テクスチャステージテンポラリレジスタ：%s", Device.Caps.TextureStageTempRegister ? "使用可" : "使用不可");
  WriteLogFormat("減算合成のハードウェア対応：%s", Device.Caps.NativeSubtractiveBlend ? "ネイティブ" : "エミュレート");
  WriteLogFormat("ハードウェア頂点シェーダーバージョンコード：%x", Device.Caps.VertexShaderVersion);
  WriteLogFormat("エミュレーション頂点シェーダーバージョンコード：エミュレーション無し");
  WriteLogFormat("ピクセルシェーダーバージョンコード：%x", Device.Caps.PixelShaderVersion);

  // Depth buffer: the screen size rounded up to powers of two, as the textures are.
  WriteLogLine("Ｚバッファを作成します.... ");
  int depthWidth = 1, depthHeight = 1;
  while (depthWidth < Settings.Width) depthWidth <<= 1;
  while (depthHeight < Settings.Height) depthHeight <<= 1;
  size_t depthBytes = static_cast<size_t>(depthWidth) * static_cast<size_t>(depthHeight) * sizeof(uint16_t);
  Device.DepthBuffer = static_cast<uint16_t*>(UM_ALLOC(depthBytes));
  if (Device.DepthBuffer == nullptr) return WriteLogLine("Ｚバッファの作成に失敗しました\n");
  Device.DepthWidth = depthWidth;
  Device.DepthHeight = depthHeight;
  std::fill_n(Device.DepthBuffer, static_cast<size_t>(depthWidth) * depthHeight, static_cast<uint16_t>(0xFFFF));
  WriteLogLine("成功\n");
  WriteLogLine("プログラマブルシェーダーを使用しません\n");
  StartSoftBandWorkers(DrawThreadsToUse());
  Device.Ready = 1;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------- Settings

int SetScreenSize(int width, int height) {
  if (Device.Ready || width < 0 || height < 0 || width > SoftwareMaxTextureSize || height > SoftwareMaxTextureSize)
    return -1;
  Settings.Width = width == 0 ? DefaultScreenWidth : width;
  Settings.Height = height == 0 ? DefaultScreenHeight : height;
  return 0;
}

int SetScreenColorDepth(int depth) {
  if (Device.Ready || (depth != 0 && depth != 16 && depth != 24 && depth != 32)) return -1;
  Settings.ColorDepth = depth == 0 ? DefaultColorDepth : depth;
  return 0;
}

int SetFullScreenRefreshRate(int hz) {
  if (Device.Ready || hz < 0) return -1;
  Settings.RefreshRate = hz;
  return 0;
}

int SetClearColor(int red, int green, int blue) {
  Settings.ClearRed = red;
  Settings.ClearGreen = green;
  Settings.ClearBlue = blue;
  return 0;
}

int SetWaitVSync(int flag) {
  Settings.WaitVSync = flag != 0;
  return 0;
}

int SetDrawThreadCount(int count) {
  if (count < 0 || count > MaxDrawThreads)
    return WriteLogFormat("描画スレッドの数 %d は使えません（0 から %d まで）\n", count, MaxDrawThreads);
  Settings.DrawThreads = count;
  // A running device changes its pool at once; what was queued is drawn first.
  if (Device.Ready) StartSoftBandWorkers(DrawThreadsToUse());
  return 0;
}

int GetDrawThreadCount() { return Device.Ready ? GetSoftBandThreadCount() : DrawThreadsToUse(); }

int GetScreenWidthSetting() { return Settings.Width; }
int GetScreenHeightSetting() { return Settings.Height; }
int GetScreenColorDepthSetting() { return Settings.ColorDepth; }
int GetScreenColorDepth() { return Settings.ColorDepth; }

int GetTextureFormatSlot(int slot) {
  if (slot < 0 || slot >= TextureFormatSlot_Count) return DeviceFormat_Unknown;
  return Device.FormatSlots[slot];
}

const DeviceCaps* GetDeviceCaps() { return &Device.Caps; }
int64_t GetRefreshInterval() { return Device.RefreshInterval; }
int IsGraphicsDeviceReady() { return Device.Ready; }
int IsPresentRunning() { return Device.InPresent; }
int IsBackBufferDrawTarget() { return Device.Ready && (Device.Target == -2 || Device.Target == -3 || Device.Target == -5); }

const char* DeviceFormatName(int format) {
  switch (format) {
    case DeviceFormat_A8R8G8B8: return "D3DFMT_A8R8G8B8";
    case DeviceFormat_X8R8G8B8: return "D3DFMT_X8R8G8B8";
    case DeviceFormat_R5G6B5: return "D3DFMT_R5G6B5";
    case DeviceFormat_X1R5G5B5: return "D3DFMT_X1R5G5B5";
    case DeviceFormat_A1R5G5B5: return "D3DFMT_A1R5G5B5";
    case DeviceFormat_A4R4G4B4: return "D3DFMT_A4R4G4B4";
    case DeviceFormat_D16: return "D3DFMT_D16";
    case DeviceFormat_D24X8: return "D3DFMT_D24X8";
    case DeviceFormat_D32: return "D3DFMT_D32";
    default: return "D3DFMT_UNKNOWN";
  }
}

// ---------------------------------------------------------------- Start-up and shut-down

int InstallDefaultRestoreRoutine() {
  Device.RestoreRoutineInstalled = 1;
  return 0;
}

int OpenGraphicsDevice(int windowed, int desktopBits, int desktopRefresh) {
  if (CreateDevice(windowed, desktopBits, desktopRefresh) < 0) {
    ReleaseDevice();
    return -1;
  }
  return 0;
}

void CloseGraphicsDevice(int forget) {
  ReleaseDevice();
  if (forget) Device = GraphicsDeviceState{};
}

// The software device cannot be lost: activation changes leave it as it is.
int RestoreGraphicsAfterActivation() { return 0; }
int PrepareGraphicsForDeactivation() { return 0; }

// ---------------------------------------------------------------- Draw target

int GetScreenTargetSize(int target, int* width, int* height) {
  if (target != -2 && target != -3 && target != -4 && target != -5) return -1;
  *width = Settings.Width;
  *height = Settings.Height;
  return 0;
}

int PrepareFrontBuffer() {
  if (Device.FrontBuffer != nullptr) return 0;
  size_t bytes = static_cast<size_t>(Device.OwnPitch) * static_cast<size_t>(Settings.Height);
  Device.FrontBuffer = static_cast<uint8_t*>(UM_ALLOC(bytes));
  if (Device.FrontBuffer == nullptr) return WriteLogLine("サブバックバッファの作成に失敗しました\n");
  SettleBackBuffer();
  CopyFrame(Device.FrontBuffer, Device.OwnPitch, Device.BackBuffer, Device.Pitch);
  return 0;
}

int SetDeviceDrawTarget(int target, int width, int height, int presentFront) {
  int oldWidth = Device.TargetWidth, oldHeight = Device.TargetHeight;
  Device.Target = target;
  Device.TargetWidth = width;
  Device.TargetHeight = height;
  if (width != oldWidth || height != oldHeight) Device.Clip = ClipRectangle{0, 0, width, height};
  if (target == -4 && presentFront && Device.FrontBuffer != nullptr) {
    SettleBackBuffer();
    CopyFrame(Device.BackBuffer, Device.Pitch, Device.FrontBuffer, Device.OwnPitch);
    PresentPixels();
  }
  return 0;
}

int GetDrawTarget() { return Device.Ready ? Device.Target : -1; }

int GetDrawTargetSize(int* width, int* height) {
  if (!Device.Ready) return -1;
  *width = Device.TargetWidth;
  *height = Device.TargetHeight;
  return 0;
}

int GetDrawTargetClip(int* left, int* top, int* right, int* bottom) {
  if (!Device.Ready) return -1;
  if (left != nullptr) *left = Device.Clip.Left;
  if (top != nullptr) *top = Device.Clip.Top;
  if (right != nullptr) *right = Device.Clip.Right;
  if (bottom != nullptr) *bottom = Device.Clip.Bottom;
  return 0;
}

int SetDrawTargetClip(int left, int top, int right, int bottom) {
  if (!Device.Ready) return -1;
  ClipRectangle clip = {left, top, right, bottom};
  ClipRectangle whole = {0, 0, Device.TargetWidth, Device.TargetHeight};
  if (!ClipRectToRect(&clip, &whole)) clip = ClipRectangle{0, 0, 0, 0};
  Device.Clip = clip;
  return 0;
}

// ---------------------------------------------------------------- Clear and present

int GetClearColor(int* red, int* green, int* blue) {
  *red = Settings.ClearRed & 0xFF;
  *green = Settings.ClearGreen & 0xFF;
  *blue = Settings.ClearBlue & 0xFF;
  return 0;
}

int GetDrawTargetClearArea(const ScreenRect* rect, ClipRectangle* area) {
  *area = ClipRectangle{0, 0, Device.TargetWidth, Device.TargetHeight};
  if (rect == nullptr || rect->Left < 0 || rect->Top < 0) return 1;
  ClipRectangle wanted = {rect->Left, rect->Top, rect->Right, rect->Bottom};
  if (!ClipRectToRect(&wanted, area)) return 0;
  *area = wanted;
  return 1;
}

int ClearScreenTarget(const ClipRectangle& area) {
  if (!Device.Ready || Device.Target >= 0) return -1;
  // Queued with the draws, so that the workers clear their own rows.
  SoftSurface surface;
  surface.Pixels = GetBackBufferForDrawing(&surface.Pitch);
  surface.Width = Settings.Width;
  surface.Height = Settings.Height;
  surface.Format = Device.BackFormat;
  SoftCommand fill = {};
  fill.Kind = SoftCommand_Fill;
  fill.Rect = &area;
  fill.FillValue = ClearColorValue();
  SubmitSoftCommand(&surface, &fill);
  // 2D drawing never writes depth: an untouched depth buffer is still clear.
  if (Device.DepthBuffer != nullptr && Device.DepthDirty) {
    Device.DepthDirty = 0;
    ClipRectangle depthArea = area;
    ClipRectangle depthWhole = {0, 0, Device.DepthWidth, Device.DepthHeight};
    if (ClipRectToRect(&depthArea, &depthWhole))
      SoftFillPixels(reinterpret_cast<uint8_t*>(Device.DepthBuffer), Device.DepthWidth * 2, 2, depthArea, 0xFFFF);
  }
  return 0;
}

// The first blank of the clock after a moment.
static int64_t BlankAfter(int64_t moment) {
  int64_t interval = Device.RefreshInterval > 0 ? Device.RefreshInterval : 1000000 / DefaultRefreshHz;
  if (moment < Device.BlankOrigin) return Device.BlankOrigin;
  return Device.BlankOrigin + ((moment - Device.BlankOrigin) / interval + 1) * interval;
}

// Sleeps until the blank, spinning only the last moment; a wake-up after it returns at
// once, as a thread that waited for the blank and ran late would.
static int64_t WaitForBlank(int64_t blank) {
  while (blank - GetMicrosecondCount() > 1500) SleepMs(1);
  while (GetMicrosecondCount() < blank) SleepMs(0);
  return blank;
}

// Sleeps most of the frame, then waits for the blank. The blank waited for is chosen when
// the threshold is reached, so oversleeping in 1 ms steps does not skip a frame.
int WaitVerticalBlank() {
  if (!Device.Ready) return 0;
  int64_t threshold = Device.RefreshInterval > 0 ? Device.RefreshInterval - 3000 : 4000;
  int64_t earliest = Device.LastBlank + threshold;
  SleepMs(0);
  int64_t now = GetMicrosecondCount();
  int64_t blank = now >= earliest ? BlankAfter(now) : BlankAfter(earliest);
  // The blank itself, not the moment this thread woke up, paces the next frame.
  Device.LastBlank = WaitForBlank(blank);
  return 0;
}

int SetPresentRunning(int running) {
  Device.InPresent = running != 0;
  return 0;
}

int ShowScreenFrame(int minimised, int active) {
  if (!Device.Ready) return -1;
  // The offscreen front buffer holds the frame only while the front screen is the target;
  // copying it at other times would hide what was drawn into the back buffer.
  SettleBackBuffer();
  if (Device.FrontBuffer != nullptr && Device.Target == -4)
    CopyFrame(Device.BackBuffer, Device.Pitch, Device.FrontBuffer, Device.OwnPitch);
  if (!minimised) PresentPixels();
  // The software present never waits for the display, so the blank clock paces it; a host
  // that shows frames only while the program waits (a browser) paces it whatever the setting.
  if (PlatformHostPacesFrames()) {
    PlatformHostWaitFrame();
    Device.LastBlank = GetMicrosecondCount();
  } else if (active && Settings.WaitVSync) {
    WaitVerticalBlank();
  }
  if (Device.Target == -4) Device.LastFrontPresent = GetMillisecondCount();
  return 0;
}

int RepaintWindowFromBackBuffer() {
  if (!Device.Ready || Device.InPresent) return 0;
  SettleBackBuffer();
  PresentPixels();
  return 0;
}

// While the front screen is the target, what is drawn there becomes visible every 32 ms.
int ProcessFrontScreenTimer(int minimised) {
  if (!Device.Ready || Device.Target != -4 || Device.InPresent || !EngineLife.Initialised) return 0;
  int now = GetMillisecondCount();
  if (now - Device.LastFrontPresent < FrontScreenIntervalMs) return 0;
  Device.LastFrontPresent = now;
  SettleBackBuffer();
  if (Device.FrontBuffer != nullptr)
    CopyFrame(Device.BackBuffer, Device.Pitch, Device.FrontBuffer, Device.OwnPitch);
  if (!minimised) PresentPixels();
  return 0;
}

uint16_t* GetDepthBufferForDrawing(int* width, int* height) {
  if (!Device.Ready || Device.DepthBuffer == nullptr) return nullptr;
  Device.DepthDirty = 1;
  if (width != nullptr) *width = Device.DepthWidth;
  if (height != nullptr) *height = Device.DepthHeight;
  return Device.DepthBuffer;
}

int DetachBackBufferFromWindow() {
  if (Device.Ready) DetachFromWindow();
  return 0;
}

uint8_t* GetBackBufferForDrawing(int* pitch) {
  if (!Device.Ready) return nullptr;
  // While the front screen has a buffer of its own (full screen), that is what is drawn on.
  if (Device.Target == -4 && Device.FrontBuffer != nullptr) {
    if (pitch != nullptr) *pitch = Device.OwnPitch;
    return Device.FrontBuffer;
  }
  SyncBackBuffer();
  if (pitch != nullptr) *pitch = Device.Pitch;
  return Device.BackBuffer;
}

// ---------------------------------------------------------------- Read-back

int GetScreenPixelInfo(int* width, int* height, int* bytesPerPixel, int* format) {
  if (!Device.Ready) return -1;
  if (width != nullptr) *width = Settings.Width;
  if (height != nullptr) *height = Settings.Height;
  if (bytesPerPixel != nullptr) *bytesPerPixel = Device.BytesPerPixel;
  if (format != nullptr) *format = Device.BackFormat;
  return 0;
}

int CopyScreenPixels(void* out, int pitch) {
  if (!Device.Ready) return -1;
  SettleBackBuffer();
  int frontTarget = Device.Target == -4 && Device.FrontBuffer != nullptr;
  CopyFrame(static_cast<uint8_t*>(out), pitch, frontTarget ? Device.FrontBuffer : Device.BackBuffer,
            frontTarget ? Device.OwnPitch : Device.Pitch);
  return 0;
}
