// ----------------------------------------------------------------------------
// UmInput - the keyboard state.
// Depends on: the platform keyboard layer, UmWindow (main thread, pump, activity), UmLog,
// UmSystem (millisecond clock).
//
// One 256-byte state indexed by key code; bit 7 is set for keys that are down. Only the
// main thread refreshes it, at most once per millisecond; any thread may read it.
// ----------------------------------------------------------------------------
#include "UmInput.h"

#include <cstring>

#include "PlatformKeyboard.h"
#include "UmLog.h"
#include "UmSystem.h"
#include "UmWindow.h"

namespace {

struct InputState {
  int Started;
  int StartGuard;
  int RefreshGuard;
  int LastRefresh;
  int Refreshed;  // the state was read at least once since start
  uint8_t KeyState[256];
};

InputState Input;

}  // namespace

int InitializeInput() {
  if (Input.Started || Input.StartGuard) return 0;
  Input.StartGuard = 1;
  memset(&Input, 0, sizeof(Input));
  Input.LastRefresh = GetMillisecondCount();
  Input.Started = 1;
  WriteLogLine("入力関連の初期化をしました\n");
  return 0;
}

int TerminateInput() {
  if (!Input.Started) return 0;
  WriteLogLine("入力関連の終了処理... 完了\n");
  memset(&Input, 0, sizeof(Input));
  return 0;
}

int IsInputStarted() { return Input.Started; }

int RefreshKeyboardState(int pumpFirst) {
  if (Input.RefreshGuard) return 0;
  if (!IsMainThread()) return 0;
  int now = GetMillisecondCount();
  if (Input.Refreshed && now == Input.LastRefresh) return 0;
  Input.RefreshGuard = 1;
  Input.LastRefresh = now;
  Input.Refreshed = 1;
  if (pumpFirst && PumpWindowMessagesBody() != 0) {
    Input.RefreshGuard = 0;
    return 0;
  }
  PlatformKeyboardReadState(Input.KeyState);
  Input.RefreshGuard = 0;
  return 1;
}

int ReadAllKeyStates(unsigned char* states) {
  if (states == nullptr) return -1;
  if (!GetWindowActiveFlag()) WaitWhileInactive();
  if (!Input.Started) {
    if (!IsWindowClosing()) return InitializeInput();
  }
  RefreshKeyboardState(1);
  for (int i = 0; i < 256; ++i) states[i] = (Input.KeyState[i] & 0x80) ? 1 : 0;
  return 0;
}

int IsKeyDown(int keyCode) {
  if (keyCode < 0 || keyCode > 255) return 0;
  if (!GetWindowActiveFlag()) WaitWhileInactive();
  if (!Input.Started) {
    if (IsWindowClosing()) return 0;
    return InitializeInput();
  }
  RefreshKeyboardState(1);
  return (Input.KeyState[keyCode] & 0x80) ? 1 : 0;
}
