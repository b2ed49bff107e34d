// ----------------------------------------------------------------------------
// UmGraphicsBase - the software graphics device: back buffer, depth buffer, format table
// and capabilities, draw target, clear, present and the vertical-blank clock.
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

int InitializeGraphicsDevice();
int TerminateGraphicsDevice();
int RebuildGraphicsDevice();
int ResetGraphicsMode();
int InstallDefaultRestoreRoutine();
int CheckFullScreenMode();
int RestoreGraphicsAfterActivation();
int PrepareGraphicsForDeactivation();
int ReleaseIdleGraphicsResources();
int ProcessFrontScreenTimer();
int RepaintWindowFromBackBuffer();
int IsBackBufferDrawTarget();
int IsPresentRunning();
int IsGraphicsDeviceReady();
int WaitVerticalBlank();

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
