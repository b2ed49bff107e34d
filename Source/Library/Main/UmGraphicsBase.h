// ----------------------------------------------------------------------------
// UmGraphicsBase - the software graphics device: back buffer, depth buffer, format table
// and capabilities, the draw target's state, clearing and showing the screen, and the
// vertical-blank clock. The steps that also involve the graphs (the vertex batch, graph
// targets) are in UmGraphics; start-up, shut-down and rebuilds in UmScreen.
// ----------------------------------------------------------------------------
#pragma once

#include <cstdint>

#include "../Ulmox.h"
#include "UmBaseFunc.h"
#include "UmSoftDevice.h"  // DeviceFormat

enum TextureFormatSlot {
  TextureFormatSlot_Color16 = 0,
  TextureFormatSlot_Color32,
  TextureFormatSlot_Alpha16,
  TextureFormatSlot_Alpha32,
  TextureFormatSlot_AlphaTest16,
  TextureFormatSlot_AlphaTest32,
  TextureFormatSlot_S3tc1,
  TextureFormatSlot_S3tc2,
  TextureFormatSlot_S3tc3,
  TextureFormatSlot_S3tc4,
  TextureFormatSlot_S3tc5,
  TextureFormatSlot_Target16,
  TextureFormatSlot_Target32,
  TextureFormatSlot_TargetAlpha32,
  TextureFormatSlot_Depth16,
  TextureFormatSlot_Depth24,
  TextureFormatSlot_Depth32,
  TextureFormatSlot_Count,
};

struct DeviceCaps {
  int MaxTextureWidth, MaxTextureHeight;
  int TextureSizeLimit;         // the smaller of the two
  int NeedsPowerOfTwo;
  int MaxSimultaneousTextures;
  int MaxPrimitiveCount;
  int MaxVertexIndex;
  int VertexShaderVersion, PixelShaderVersion;
  int NativeSubtractiveBlend;
  int TextureStageTempRegister;
};

// Makes the back buffer, the depth buffer and the format table for the screen settings, in
// the desktop's layout when windowed. -1, with everything released, when it fails.
int OpenGraphicsDevice(int windowed, int desktopBits, int desktopRefresh);
// Frees the buffers; with forget, the draw target and the other device state go too.
void CloseGraphicsDevice(int forget);
int InstallDefaultRestoreRoutine();
int RestoreGraphicsAfterActivation();
int PrepareGraphicsForDeactivation();
// Shows the front screen's drawing every 32 ms while it is the target (not while minimised).
int ProcessFrontScreenTimer(int minimised);
int RepaintWindowFromBackBuffer();
int IsBackBufferDrawTarget();
int IsPresentRunning();
int SetPresentRunning(int running);
// The finished frame to the window (unless minimised), then the blank clock's wait when the
// window is active and vsync is on.
int ShowScreenFrame(int minimised, int active);
int IsGraphicsDeviceReady();
int WaitVerticalBlank();

// Draw target steps, in the order a target change takes them: the size of a screen target
// (-2 to -5; -1 for others), the full-screen front buffer when the front screen becomes the
// target, then the new target itself (clip reset when the size changes; presentFront shows
// the front buffer at once).
int GetScreenTargetSize(int target, int* width, int* height);
int PrepareFrontBuffer();
int SetDeviceDrawTarget(int target, int width, int height, int presentFront);
int GetDrawTargetSize(int* width, int* height);
// The clear colour as 0..255 components.
int GetClearColor(int* red, int* green, int* blue);
// What a clear of rect (null or negative corner: the whole target) covers on the target;
// 0 when nothing.
int GetDrawTargetClearArea(const ScreenRect* rect, ClipRectangle* area);
// Clears an area of a screen target (and the depth buffer under it); -1 for a graph target.
int ClearScreenTarget(const ClipRectangle& area);
// The screen as last drawn (the front buffer while it is the target) into out, which the
// caller has checked holds a row of the screen per pitch.
int CopyScreenPixels(void* out, int pitch);

int GetScreenWidthSetting();
int GetScreenHeightSetting();
int GetScreenColorDepthSetting();
int GetTextureFormatSlot(int slot);
const DeviceCaps* GetDeviceCaps();
const char* DeviceFormatName(int format);
// The pixels and pitch of the screen target for code that draws into it: the back buffer,
// or the front screen's own buffer while it is the target in full screen. The pointer holds until
// the next engine call that may move it (pump, present, window changes).
uint8_t* GetBackBufferForDrawing(int* pitch);
// The window's pixels are about to go or change size: the frame moves to engine memory.
int DetachBackBufferFromWindow();
// The D16 depth buffer for code that draws with depth (marks it to be cleared again).
uint16_t* GetDepthBufferForDrawing(int* width, int* height);
// Refresh interval of the blank clock in microseconds.
int64_t GetRefreshInterval();
