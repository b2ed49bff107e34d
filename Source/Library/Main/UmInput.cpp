// ----------------------------------------------------------------------------
// UmInput - the keyboard state, joypads, the mouse, and the program's queue of input events.
// Depends on: the platform keyboard, joypad and mouse layers, UmWindow (main thread, pump,
// activity, wheel totals), UmGraphicsBase (screen size), UmLog, UmSystem (millisecond
// clock).
//
// One 256-byte state indexed by key code; bit 7 is set for keys that are down. Only the
// main thread refreshes it, at most once per millisecond; any thread may read it. Pads are
// read into one record each in the layout of a classic joystick state, whatever their
// source, with axes on -1000..1000. Key and mouse events reach the event queue straight from
// the window back end as they come in, so that taps between two refreshes are kept.
// ----------------------------------------------------------------------------
#include "UmInput.h"

#include <cstdio>
#include <cstring>

#include "PlatformJoypad.h"
#include "PlatformKeyboard.h"
#include "PlatformMouse.h"
#include "UmBaseFunc.h"
#include "UmGraphicsBase.h"
#include "UmLog.h"
#include "UmSystem.h"
#include "UmWindow.h"

namespace {

// With this zone a standard stick ignores the first 11468 of 32767 steps and a trigger the first
// 89 of 255.
constexpr int DefaultDeadZone = 22937;  // 0.35 in 16.16 fixed point
constexpr int ClickLogSize = 32;

// State holds the scaled values, which depend on DeadZone and IsStandard. Raw keeps the same
// reading untouched for GetPadStandardState. The index of a record in Input.Pads is also the pad
// number given to the platform layer, so records must not be reordered.
struct PadRecord {
  int IsStandard;  // read in the standard controller layout
  char Name[260];
  char Product[260];
  PadDirectState State;
  PlatformPadReading Raw;  // the last reading as the device gave it
  int LastUpdate;
  int Updated;     // read at least once
  int DeadZone;    // 65536 = 1.0
};

struct MouseClick {
  int Button, X, Y;
};

// InitializeInput clears this with memset, so members must stay plain data. Anything meant to
// outlive a restart has to be saved and put back there, as the pad key table is.
struct InputState {
  int Started;
  // Set while InitializeInput runs, so that a nested call returns at once instead of clearing the
  // half-built state.
  int StartGuard;
  // Set while the messages are pumped and the devices read, so that a key read made from inside
  // the pump does not start a second refresh.
  int RefreshGuard;
  int LastRefresh;
  int Refreshed;  // the state was read at least once since start
  uint8_t KeyState[256];
  int MouseButtons;
  // Zero until a refresh has run to its end; until then GetMouseButtons asks the platform
  // directly.
  int MouseButtonsValid;
  int PadCount;
  PadRecord Pads[MaxPadCount];
  MouseClick Clicks[ClickLogSize];
  int ClickCount;
  int CursorHidden;
  // Kept across restarts of input.
  int PadKeys[MaxPadCount][32][4];
  // Set once the table holds the defaults or the program's own mapping. InitializeInput fills in
  // the defaults only while this is zero.
  int PadKeysFilled;
};

InputState Input;

// The program's event queue: a ring of the newest events. Apart from InputState, which start-up
// clears as a whole.
struct InputEventQueue {
  TracedLock Lock;
  InputEvent Events[InputEventQueueSize];
  int Read;
  int Count;
};

InputEventQueue EventQueue;

// ---------------------------------------------------------------- Pad scales

// A standard controller's stick value (-32768..32767) to -1000..1000 outside the dead zone.
int ScaleStick(int v, int deadZone) {
  // The end stops are answered before the dead zone is looked at, so full deflection gives 1000
  // even with a dead zone of 1.0.
  if (v <= -32768) return -1000;
  if (v >= 32767) return 1000;
  int h = static_cast<int>(static_cast<int64_t>(deadZone) * 32767 / 65536);
  // A dead zone of 65536 makes h 32767, and the divisor below would be zero.
  if (h >= 32767) return 0;
  if (v < -h) return static_cast<int>(static_cast<int64_t>(v + h) * 1000 / (32767 - h));
  // The range outside the dead zone is stretched to start at 0, so there is no jump at its edge.
  // With the default zone, 20000 gives (20000 - 11468) * 1000 / 21299 = 400.
  if (v > h) return static_cast<int>(static_cast<int64_t>(v - h) * 1000 / (32767 - h));
  return 0;
}

// One trigger (0..255) beyond its threshold, as a share of 1000.
int ScaleTrigger(int value, int deadZone) {
  int t = static_cast<int>(static_cast<int64_t>(deadZone) * 255 / 65536);
  // The second test keeps the divisor above zero. Unlike a stick, a trigger therefore reads 0 even
  // when fully pressed if the dead zone is 1.0.
  if (value <= t || t >= 255) return 0;
  // With the default zone t is 89, so a value of 172 gives 83 * 1000 / 166 = 500.
  return (value - t) * 1000 / (255 - t);
}

// A raw axis (0..65535, centre 0x7FFF) to -1000..1000 outside the dead zone.
int ScaleRawAxis(int v, int deadZone) {
  if (v <= 0) return -1000;
  if (v == 0x7FFF) return 0;
  if (v >= 0xFFFF) return 1000;
  // The dead zone is a share of 65536 while one side of the axis has 32768 steps, hence the half.
  // The default gives h = 11468 and e = 21300, the steps left on each side.
  int h = deadZone / 2;
  int e = 0x8000 - h;
  // A dead zone of 1.0 leaves no steps outside it, and e is the divisor below.
  if (e <= 0) return 0;
  if (v < e) return static_cast<int>(-static_cast<int64_t>(e - v) * 1000 / e);
  // This is (v - h - 32768) * 1000 / e with the centre already multiplied out. By default 54886
  // gives 10650 * 1000 / 21300 = 500, and 10650 on the other side gives -500.
  if (v > 0x8000 + h) return static_cast<int>((static_cast<int64_t>(v - h) * 1000 - 32768000) / e);
  return 0;
}

// Hat bits to an angle in hundredths of a degree clockwise from up; -1 centred.
int HatAngle(int bits) {
  // Only the eight real directions have a case. No bits at all, or opposed ones such as up with
  // down, fall to the default and count as centred.
  switch (bits) {
    case PadHat_Up: return 0;
    case PadHat_Up | PadHat_Right: return 4500;
    case PadHat_Right: return 9000;
    case PadHat_Down | PadHat_Right: return 13500;
    case PadHat_Down: return 18000;
    case PadHat_Down | PadHat_Left: return 22500;
    case PadHat_Left: return 27000;
    case PadHat_Up | PadHat_Left: return 31500;
    default: return -1;
  }
}

// Standard controller buttons in the order of the button bytes.
constexpr uint32_t StandardButtonOrder[] = {
    PadButton_A,    PadButton_B,     PadButton_X,         PadButton_Y,         PadButton_LeftShoulder,
    PadButton_RightShoulder, PadButton_Back, PadButton_Start, PadButton_LeftThumb, PadButton_RightThumb,
};

// Rebuilds the whole scaled state from one reading. IsStandard decides how the axis and button
// numbers are understood, so it must be set before the first read.
void FillFromReading(PadRecord* pad, const PlatformPadReading& r) {
  PadDirectState& s = pad->State;
  memset(&s, 0, sizeof(s));
  // Zero is the angle for up, so after the memset each hat has to be marked as centred.
  for (int& pov : s.Pov) pov = -1;
  if (pad->IsStandard) {
    s.X = ScaleStick(r.Axes[PadAxis_LeftX], pad->DeadZone);
    s.Y = ScaleStick(r.Axes[PadAxis_LeftY], pad->DeadZone);
    s.Rx = ScaleStick(r.Axes[PadAxis_RightX], pad->DeadZone);
    s.Ry = ScaleStick(r.Axes[PadAxis_RightY], pad->DeadZone);
    // Both triggers share one axis: the left one pushes it up to 1000, the right one down to
    // -1000, and both pressed equally cancel out.
    s.Z = ScaleTrigger(r.Axes[PadAxis_LeftTrigger], pad->DeadZone) -
          ScaleTrigger(r.Axes[PadAxis_RightTrigger], pad->DeadZone);
    int hat = 0;
    if (r.Buttons & PadButton_DpadUp) hat |= PadHat_Up;
    if (r.Buttons & PadButton_DpadDown) hat |= PadHat_Down;
    if (r.Buttons & PadButton_DpadLeft) hat |= PadHat_Left;
    if (r.Buttons & PadButton_DpadRight) hat |= PadHat_Right;
    // The direction buttons are turned into hat bits first, so that a standard controller reports
    // them as the same angles as a pad with a real hat.
    s.Pov[0] = HatAngle(hat);
    // The index in the table becomes the button number, so button 0 is A. Reordering the table
    // would change the bits GetPadInput returns.
    for (size_t i = 0; i < sizeof(StandardButtonOrder) / sizeof(StandardButtonOrder[0]); ++i)
      if (r.Buttons & StandardButtonOrder[i]) s.Buttons[i] = 0x80;
    return;
  }
  int* axes[8] = {&s.X, &s.Y, &s.Z, &s.Rx, &s.Ry, &s.Rz, &s.Slider[0], &s.Slider[1]};
  // The shift brings a signed axis to the 0..65535 that ScaleRawAxis expects; -1 becomes 0x7FFF,
  // its exact centre. Axes after the eighth are dropped, and missing ones stay 0.
  for (int i = 0; i < r.AxisCount && i < 8; ++i) *axes[i] = ScaleRawAxis(r.Axes[i] + 32768, pad->DeadZone);
  for (int i = 0; i < r.HatCount && i < 4; ++i) s.Pov[i] = HatAngle(r.Hats[i]);
  // GetPadInput puts these 24 buttons at bits 4 to 27 of its result.
  for (int i = 0; i < 24; ++i)
    if (r.Buttons & (1u << i)) s.Buttons[i] = 0x80;
}

// The pad of an input id, or null.
PadRecord* PadOfId(int inputId) {
  // The low 12 bits hold the pad number counted from 1, and the bits above them are ignored here.
  // An id with no number gives -1 and so null, which leaves callers with the keys alone.
  int number = (inputId & 0xFFF) - 1;
  if (number < 0 || number >= Input.PadCount) return nullptr;
  return &Input.Pads[number];
}

// Reads a pad at most once per millisecond.
void UpdatePad(PadRecord* pad) {
  int now = GetMillisecondCount();
  // Updated is tested as well because a fresh record has LastUpdate 0, which could equal the clock
  // before anything was read. SetPadDeadZone clears it to force a new reading.
  if (pad->Updated && now == pad->LastUpdate) return;
  PlatformPadReading reading;
  // A failed read leaves the previous state, time and flag as they were. Callers then see the last
  // good values, and the next call tries again.
  if (PlatformJoypadRead(static_cast<int>(pad - Input.Pads), &reading) != 0) return;
  FillFromReading(pad, reading);
  pad->Raw = reading;
  pad->LastUpdate = now;
  pad->Updated = 1;
}

// Gives keys to the first pad only. The row number is the result bit: rows 0 to 3 hold the numpad
// and arrow keys for down, left, right and up, and row 4 is Z, which shares its bit with button 0
// of a pad. A code of 0 marks an empty slot.
void FillDefaultPadKeys() {
  memset(Input.PadKeys, 0, sizeof(Input.PadKeys));
  static const int Defaults[14][2] = {{80, 208}, {75, 203}, {77, 205}, {72, 200}, {44, 0}, {45, 0}, {46, 0},
                                      {30, 0},   {31, 0},   {32, 0},   {16, 0},   {17, 0},   {1, 0},  {57, 0}};
  for (int bit = 0; bit < 14; ++bit) {
    Input.PadKeys[0][bit][0] = Defaults[bit][0];
    Input.PadKeys[0][bit][1] = Defaults[bit][1];
  }
  Input.PadKeysFilled = 1;
}

// Every operation of this module: wait while inactive, start input on demand. 0 to go on.
int PrepareRead() {
  if (!GetWindowActiveFlag()) WaitWhileInactive();
  if (!Input.Started) {
    // Once the window is closing, a late read must not bring input back up.
    if (IsWindowClosing()) return -1;
    InitializeInput();
  }
  // InitializeInput also returns 0 when its guard turned it away, so Started is tested instead of
  // its result. A read made from inside start-up gets -1 here.
  return Input.Started ? 0 : -1;
}

// Client pixels to screen coordinates: the frame is shown scaled to the client area.
void ClientToScreen(int* x, int* y) {
  // Outside window mode the coordinates are passed through unchanged.
  if (!GetWindowModeFlag()) return;
  int cw = 0, ch = 0;
  GetClientAreaSize(&cw, &ch);
  int sw = GetScreenWidthSetting(), sh = GetScreenHeightSetting();
  // A click at 400 in a client area 800 wide, shown from a screen 640 wide, becomes 400 * 640 /
  // 800 = 320. A client area of zero size leaves the value as it is and avoids the division.
  if (cw > 0 && sw > 0) *x = static_cast<int>(static_cast<int64_t>(*x) * sw / cw);
  if (ch > 0 && sh > 0) *y = static_cast<int>(static_cast<int64_t>(*y) * sh / ch);
}

// Collects the result bits whose mapped keys are down; any one of a bit's four slots is enough.
// GetPadInput adds them to the pad's own bits.
int PadKeyBits(int inputId) {
  int number = (inputId & 0xFFF) - 1;
  // An id without a pad number uses the keys of the first pad, although PadOfId finds no pad for
  // it.
  if ((inputId & 0xFFF) == 0) number = 0;
  if (number < 0 || number >= MaxPadCount) return 0;
  RefreshKeyboardState(1);
  int bits = 0;
  for (int bit = 0; bit < 32; ++bit)
    for (int slot = 0; slot < 4; ++slot) {
      int key = Input.PadKeys[number][bit][slot];
      // The range test skips empty slots and also negative codes, which SetPadKeyMapping stores as
      // given.
      if (key > 0 && key < 256 && (Input.KeyState[key] & 0x80)) bits |= 1 << bit;
    }
  return bits;
}

// Neither refreshes nor checks the range: the caller must have called RefreshKeyboardState and
// must pass a code from 0 to 255.
int KeyDownNow(int code) { return (Input.KeyState[code] & 0x80) ? 1 : 0; }

// The window back end's events into the queue, stamped as they come in.
void QueueInputEvent(const PlatformInputEvent* in) {
  // InitializeInput installs this as the window's input sink and TerminateInput removes it.
  // Dropped starts at 0 through the empty initialiser.
  InputEvent e = {};
  e.Kind = in->Kind;
  e.Time = GetMillisecondCount();
  e.KeyCode = in->KeyCode;
  e.Repeat = in->Repeat ? 1 : 0;
  e.Button = in->Button;
  e.X = in->X;
  e.Y = in->Y;
  // Button and wheel events come with client pixels, which are scaled here like the results of
  // GetMousePosition. It happens before the lock is taken, so the lock covers only the ring
  // itself.
  if (in->Kind == InputEvent_MouseButtonDown || in->Kind == InputEvent_MouseButtonUp ||
      in->Kind == InputEvent_MouseWheel)
    ClientToScreen(&e.X, &e.Y);
  e.WheelX = in->WheelX;
  e.WheelY = in->WheelY;
  // GetNextInputEvent and ClearEventQueue take the same lock, so Read and Count are seen to change
  // together.
  UM_LOCK_SCOPE(&EventQueue.Lock);
  if (EventQueue.Count == InputEventQueueSize) {
    // Full: the oldest goes, and what is then the oldest carries the count of those lost.
    int lost = EventQueue.Events[EventQueue.Read].Dropped + 1;
    // The lost count is handed on: if the oldest event carried Dropped 2, removing it makes 3, and
    // these are added to the next oldest. The reader thus learns of the gap with the first event
    // after it.
    EventQueue.Read = (EventQueue.Read + 1) % InputEventQueueSize;
    --EventQueue.Count;
    if (EventQueue.Count > 0) EventQueue.Events[EventQueue.Read].Dropped += lost;
    else e.Dropped += lost;
  }
  // The write position is derived from Read and Count, so there is no third index to keep in step.
  EventQueue.Events[(EventQueue.Read + EventQueue.Count) % InputEventQueueSize] = e;
  ++EventQueue.Count;
}

// Resetting the two indices is enough. Old entries stay in the array, but a new event overwrites
// its whole slot, the Dropped count included.
void ClearEventQueue() {
  UM_LOCK_SCOPE(&EventQueue.Lock);
  EventQueue.Read = 0;
  EventQueue.Count = 0;
}

struct KeyName {
  uint8_t Code;
  const char* Name;
};

// Every KeyCode, by the legend of its key (the Japanese layout's where codes follow it).
constexpr KeyName KeyNames[] = {
    {1, "Escape"},          {2, "1"},                {3, "2"},               {4, "3"},
    {5, "4"},               {6, "5"},                {7, "6"},               {8, "7"},
    {9, "8"},               {10, "9"},               {11, "0"},              {12, "Minus"},
    {13, "Equals"},         {14, "Backspace"},       {15, "Tab"},            {16, "Q"},
    {17, "W"},              {18, "E"},               {19, "R"},              {20, "T"},
    {21, "Y"},              {22, "U"},               {23, "I"},              {24, "O"},
    {25, "P"},              {26, "Left Bracket"},    {27, "Right Bracket"},  {28, "Enter"},
    {29, "Left Control"},   {30, "A"},               {31, "S"},              {32, "D"},
    {33, "F"},              {34, "G"},               {35, "H"},              {36, "J"},
    {37, "K"},              {38, "L"},               {39, "Semicolon"},      {40, "Apostrophe"},
    {41, "Grave"},          {42, "Left Shift"},      {43, "Backslash"},      {44, "Z"},
    {45, "X"},              {46, "C"},               {47, "V"},              {48, "B"},
    {49, "N"},              {50, "M"},               {51, "Comma"},          {52, "Period"},
    {53, "Slash"},          {54, "Right Shift"},     {55, "Numpad Multiply"}, {56, "Left Alt"},
    {57, "Space"},          {58, "Caps Lock"},       {59, "F1"},             {60, "F2"},
    {61, "F3"},             {62, "F4"},              {63, "F5"},             {64, "F6"},
    {65, "F7"},             {66, "F8"},              {67, "F9"},             {68, "F10"},
    {69, "Num Lock"},       {70, "Scroll Lock"},     {71, "Numpad 7"},       {72, "Numpad 8"},
    {73, "Numpad 9"},       {74, "Numpad Subtract"}, {75, "Numpad 4"},       {76, "Numpad 5"},
    {77, "Numpad 6"},       {78, "Numpad Add"},      {79, "Numpad 1"},       {80, "Numpad 2"},
    {81, "Numpad 3"},       {82, "Numpad 0"},        {83, "Numpad Decimal"}, {86, "OEM 102"},
    {87, "F11"},            {88, "F12"},             {100, "F13"},           {101, "F14"},
    {102, "F15"},           {112, "Kana"},           {115, "Ro"},            {121, "Convert"},
    {123, "No Convert"},    {125, "Yen"},            {141, "Numpad Equals"}, {144, "Caret"},
    {145, "At"},            {146, "Colon"},          {148, "Kanji"},         {149, "Stop"},
    {153, "Next Track"},    {156, "Numpad Enter"},   {157, "Right Control"}, {160, "Mute"},
    {161, "Calculator"},    {162, "Play Pause"},     {164, "Media Stop"},    {174, "Volume Down"},
    {176, "Volume Up"},     {178, "Web Home"},       {179, "Numpad Comma"},  {181, "Numpad Divide"},
    {183, "SysRq"},         {184, "Right Alt"},      {197, "Pause"},         {199, "Home"},
    {200, "Up"},            {201, "Page Up"},        {203, "Left"},          {205, "Right"},
    {207, "End"},           {208, "Down"},           {209, "Page Down"},     {210, "Insert"},
    {211, "Delete"},        {219, "Left Super"},     {220, "Right Super"},   {221, "Menu"},
    {222, "Power"},         {223, "Sleep"},          {229, "Web Search"},    {230, "Web Favorites"},
    {231, "Web Refresh"},   {232, "Web Stop"},       {233, "Web Forward"},   {234, "Web Back"},
    {235, "My Computer"},   {236, "Mail"},           {237, "Media Select"},
};

}  // namespace

// ---------------------------------------------------------------- Start and end

int InitializeInput() {
  // Safe to call again: a second call changes nothing while input is running or starting.
  if (Input.Started || Input.StartGuard) return 0;
  int padKeys[MaxPadCount][32][4];
  // The key mapping may have been set before input starts or during an earlier run, so it is
  // carried over the memset.
  memcpy(padKeys, Input.PadKeys, sizeof(padKeys));
  int padKeysFilled = Input.PadKeysFilled;
  memset(&Input, 0, sizeof(Input));
  memcpy(Input.PadKeys, padKeys, sizeof(padKeys));
  Input.PadKeysFilled = padKeysFilled;
  // Has to come after the memset, which would wipe it.
  Input.StartGuard = 1;

  LogIndentIn();
  Input.PadCount = PlatformJoypadStart(MaxPadCount);
  for (int i = 0; i < Input.PadCount; ++i) {
    PadRecord& pad = Input.Pads[i];
    pad.IsStandard = PlatformJoypadDescribe(i, pad.Name, sizeof(pad.Name), pad.Product, sizeof(pad.Product)) == 1;
    pad.DeadZone = DefaultDeadZone;
    // The first read can fail, and a zeroed hat would then look as if it were held up.
    for (int& pov : pad.State.Pov) pov = -1;
  }
  WriteLogFormat("パッドの数は %d 個です", Input.PadCount);
  LogIndentOut();

  Input.LastRefresh = GetMillisecondCount();
  // The queue is emptied before the sink is installed. In the other order an event arriving in
  // between would be lost.
  ClearEventQueue();
  PlatformWindowSetInputSink(QueueInputEvent);
  Input.Started = 1;
  WriteLogLine("入力関連の初期化をしました\n");
  if (!Input.PadKeysFilled) FillDefaultPadKeys();
  Input.StartGuard = 0;
  return 0;
}

// Refused once input is running or starting, because InitializeInput then does the joypad start
// itself.
int BeginLookingForPads() {
  if (Input.Started || Input.StartGuard) return -1;
  return PlatformJoypadStartLooking(MaxPadCount);
}

int FinishLookingForPads() {
  PlatformJoypadFinishLooking();
  return 0;
}

// Leaves the key mapping alone, so it applies again after a restart. Until the window is closing,
// a later read starts input anew through PrepareRead.
int TerminateInput() {
  if (!Input.Started) {
    PlatformJoypadEnd();  // pads found ahead of a start-up that failed before input
    return 0;
  }
  WriteLogLine("入力関連の終了処理... 完了\n");
  // The sink goes first, so that no new event lands in the queue after it has been emptied.
  PlatformWindowSetInputSink(nullptr);
  ClearEventQueue();
  PlatformJoypadEnd();
  Input.Started = 0;
  Input.PadCount = 0;
  Input.Refreshed = 0;
  Input.MouseButtonsValid = 0;
  Input.ClickCount = 0;
  // Nothing refreshes the keys once input has ended, so a key held at that moment would otherwise
  // stay down.
  memset(Input.KeyState, 0, sizeof(Input.KeyState));
  return 0;
}

int IsInputStarted() { return Input.Started; }

// ---------------------------------------------------------------- Keyboard

int RefreshKeyboardState(int pumpFirst) {
  // The tests come in order of need: a nested call or one from another thread returns 0 and works
  // with the last state. Callers therefore ignore the result and simply read Input afterwards.
  if (Input.RefreshGuard) return 0;
  if (!IsMainThread()) return 0;
  int now = GetMillisecondCount();
  // Refreshed is tested too, so that the first call after start-up reads the devices even in the
  // millisecond stored by InitializeInput.
  if (Input.Refreshed && now == Input.LastRefresh) return 0;
  Input.RefreshGuard = 1;
  Input.LastRefresh = now;
  Input.Refreshed = 1;
  if (pumpFirst && PumpWindowMessagesBody() != 0) {
    // When the pump reports a non-zero result the old key state stays, but the guard must still be
    // released or no later refresh would run.
    Input.RefreshGuard = 0;
    return 0;
  }
  PlatformKeyboardReadState(Input.KeyState);
  // Taken in the same refresh as the keys, so that both describe the same moment.
  Input.MouseButtons = PlatformMouseGetButtons();
  Input.MouseButtonsValid = 1;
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

// Codes outside 0..255 count as not pressed, which also keeps the array access in range.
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

// The bits of sources choose keys (1), pads (2) and mouse buttons (4), tested in that order. A key
// gives its code, a pad or mouse button gives -1, and nothing pressed gives 0. Without a main
// window the result is -1 as well.
int CheckAnyInput(int sources) {
  if (!HasMainWindow()) return -1;
  if (PrepareRead() != 0) return 0;
  if (sources & 1) {
    RefreshKeyboardState(1);
    // The lowest code wins: with Escape (1) and Enter (28) both down, the result is 1.
    for (int code = 0; code < 256; ++code) {
      // Locks and input-method keys can stay latched.
      if (code == 58 || code == 112 || code == 148) continue;
      if (Input.KeyState[code] & 0x80) return code;
    }
  }
  if (sources & 2) {
    for (int i = 0; i < Input.PadCount; ++i)
      if (GetPadInput(i + 1) != 0) return -1;
  }
  if ((sources & 4) && GetWindowActiveFlag()) {
    int x = 0, y = 0, w = 0, h = 0;
    // The position is compared in client pixels, unscaled, so that a button held outside the
    // window does not count.
    if (GetMouseButtons() != 0 && PlatformMouseGetPosition(&x, &y) == 0 && GetClientAreaSize(&w, &h) == 0 && x >= 0 &&
        x <= w && y >= 0 && y <= h)
      return -1;
  }
  return 0;
}

// The first loop waits until everything is released, so that a press still held from before is not
// taken as the answer. The second returns the CheckAnyInput result of the next press. A non-zero
// result from the pump ends both loops, and the result is then 0.
int WaitForKeyPress() {
  while (PumpWindowMessages() == 0 && CheckAnyInput(7) != 0) SleepMs(1);
  while (PumpWindowMessages() == 0) {
    int result = CheckAnyInput(7);
    if (result != 0) return result;
    SleepMs(1);
  }
  return 0;
}

// ---------------------------------------------------------------- Joypads

int GetPadCount() {
  if (PrepareRead() != 0) return 0;
  return Input.PadCount;
}

// Merges the left stick, the first hat, the buttons and, when the id asks for them, the mapped
// keys into one set of bits. An id without a valid pad number can still deliver the keys.
int GetPadInput(int inputId) {
  if (PrepareRead() != 0) return 0;
  int bits = 0;
  if (PadOfId(inputId) != nullptr) {
    PadRecord* pad = PadOfId(inputId);
    UpdatePad(pad);
    const PadDirectState& s = pad->State;
    int pov = s.Pov[0];
    // A diagonal belongs to two directions: 4500 sets both up and right.
    int povUp = pov == 31500 || pov == 0 || pov == 4500;
    int povRight = pov == 4500 || pov == 9000 || pov == 13500;
    int povDown = pov == 13500 || pov == 18000 || pov == 22500;
    int povLeft = pov == 22500 || pov == 27000 || pov == 31500;
    // A stick counts as a direction beyond half of its scaled range, and positive Y is down. The
    // dead zone is already taken off, so 500 is half of what remains outside it.
    if (s.Y > 500 || povDown) bits |= PadInput_Down;
    if (s.X < -500 || povLeft) bits |= PadInput_Left;
    if (s.X > 500 || povRight) bits |= PadInput_Right;
    if (s.Y < -500 || povUp) bits |= PadInput_Up;
    for (int i = 0; i < 24; ++i)
      if (s.Buttons[i] & 0x80) bits |= 1 << (4 + i);
  }
  if (inputId & PadInput_WithKeys) bits |= PadKeyBits(inputId);
  return bits;
}

// A pressed key overrides the pad with full deflection. The later test wins when opposite keys are
// held, so right beats left and up beats down. When nothing can be read both values are 0, and
// either pointer may be null.
int GetPadAnalog(int* x, int* y, int inputId) {
  int ax = 0, ay = 0;
  if (PrepareRead() == 0) {
    if (PadRecord* pad = PadOfId(inputId)) {
      UpdatePad(pad);
      ax = pad->State.X;
      ay = pad->State.Y;
    }
    if (inputId & PadInput_WithKeys) {
      RefreshKeyboardState(1);
      if (KeyDownNow(203) || KeyDownNow(75)) ax = -1000;
      if (KeyDownNow(205) || KeyDownNow(77)) ax = 1000;
      if (KeyDownNow(208) || KeyDownNow(80)) ay = 1000;
      if (KeyDownNow(200) || KeyDownNow(72)) ay = -1000;
    }
  }
  if (x != nullptr) *x = ax;
  if (y != nullptr) *y = ay;
  return 0;
}

int GetPadAnalogRight(int* x, int* y, int inputId) {
  int ax = 0, ay = 0;
  if (PrepareRead() == 0) {
    if (PadRecord* pad = PadOfId(inputId)) {
      UpdatePad(pad);
      // On other pads the second stick is read from Z and Rz. On a standard controller Z holds the
      // triggers, so Rx and Ry are used there.
      ax = pad->IsStandard ? pad->State.Rx : pad->State.Z;
      ay = pad->IsStandard ? pad->State.Ry : pad->State.Rz;
    }
  }
  if (x != nullptr) *x = ax;
  if (y != nullptr) *y = ay;
  return 0;
}

int GetPadDirectState(int inputId, PadDirectState* out) {
  if (out == nullptr || PrepareRead() != 0) return -1;
  PadRecord* pad = PadOfId(inputId);
  if (pad == nullptr) return -1;
  UpdatePad(pad);
  *out = pad->State;
  return 0;
}

// Works from the raw reading, so neither the dead zone nor the -1000..1000 scale applies. Pads
// that are not read in the standard layout are refused, since their axis numbers mean something
// else.
int GetPadStandardState(int inputId, PadStandardState* out) {
  if (out == nullptr || PrepareRead() != 0) return -1;
  PadRecord* pad = PadOfId(inputId);
  if (pad == nullptr || !pad->IsStandard) return -1;
  UpdatePad(pad);
  const PlatformPadReading& r = pad->Raw;
  // Vertical stick values count upwards here; the device counts them downwards.
  auto up = [](int v) { return v <= -32768 ? 32767 : -v; };
  out->Buttons = static_cast<int>(r.Buttons & 0xFFFF);
  out->LeftTrigger = r.Axes[PadAxis_LeftTrigger];
  out->RightTrigger = r.Axes[PadAxis_RightTrigger];
  out->ThumbLX = r.Axes[PadAxis_LeftX];
  // Flipping the sign of -32768 would give 32768, one more than the range allows, so it becomes
  // 32767.
  out->ThumbLY = up(r.Axes[PadAxis_LeftY]);
  out->ThumbRX = r.Axes[PadAxis_RightX];
  out->ThumbRY = up(r.Axes[PadAxis_RightY]);
  return 0;
}

int IsStandardPad(int inputId) {
  if (PrepareRead() != 0) return 0;
  PadRecord* pad = PadOfId(inputId);
  return pad != nullptr && pad->IsStandard ? 1 : 0;
}

int GetPadName(int inputId, char* name, int nameSize, char* product, int productSize) {
  if (PrepareRead() != 0) return -1;
  PadRecord* pad = PadOfId(inputId);
  if (pad == nullptr) return -1;
  // snprintf cuts a long name to the buffer and terminates it. A null buffer or a size of 0 skips
  // that text.
  if (name != nullptr && nameSize > 0) snprintf(name, static_cast<size_t>(nameSize), "%s", pad->Name);
  if (product != nullptr && productSize > 0) snprintf(product, static_cast<size_t>(productSize), "%s", pad->Product);
  return 0;
}

int SetPadDeadZone(int inputId, double zone) {
  if (PrepareRead() != 0) return -1;
  PadRecord* pad = PadOfId(inputId);
  // Written as a negated range test so that a NaN is refused too.
  if (pad == nullptr || !(zone >= 0.0 && zone <= 1.0)) return -1;
  pad->DeadZone = static_cast<int>(zone * 65536.0);
  pad->Updated = 0;  // the next read applies it
  return 0;
}

// Does not start input, so a mapping can be set beforehand and InitializeInput will keep it. The
// pad number is checked against MaxPadCount and not against the pads that were found.
int SetPadKeyMapping(int inputId, int bits, int key1, int key2, int key3, int key4) {
  int number = (inputId & 0xFFF) - 1;
  if (number < 0 || number >= MaxPadCount) return -1;
  // The defaults must go in before the change. Otherwise InitializeInput would still find the
  // table unfilled and write them over the new mapping.
  if (!Input.PadKeysFilled) FillDefaultPadKeys();
  const int keys[4] = {key1, key2, key3, key4};
  for (int bit = 0; bit < 32; ++bit) {
    if ((static_cast<uint32_t>(bits) & (1u << bit)) == 0) continue;
    // All four slots are replaced, not added to: bits 0x30 gives the same four keys to bits 4 and
    // 5. Codes above 255 become empty slots.
    for (int slot = 0; slot < 4; ++slot) Input.PadKeys[number][bit][slot] = keys[slot] > 255 ? 0 : keys[slot];
  }
  return 0;
}

int StartPadVibration(int inputId, int power, int milliseconds) {
  if (PrepareRead() != 0) return -1;
  PadRecord* pad = PadOfId(inputId);
  if (pad == nullptr || power < 0 || power > 1000) return -1;
  // Maps 0..1000 to 0..65535, so 500 gives 32767. The range check above keeps the product within
  // an int.
  int strength = power * 65535 / 1000;
  return PlatformJoypadRumble(static_cast<int>(pad - Input.Pads), strength, strength, milliseconds);
}

int StopPadVibration(int inputId) {
  if (PrepareRead() != 0) return -1;
  PadRecord* pad = PadOfId(inputId);
  if (pad == nullptr) return -1;
  return PlatformJoypadRumble(static_cast<int>(pad - Input.Pads), 0, 0, 0);
}

// ---------------------------------------------------------------- Mouse

int GetMouseButtons() {
  if (PrepareRead() != 0) return 0;
  RefreshKeyboardState(1);
  return Input.MouseButtonsValid ? Input.MouseButtons : PlatformMouseGetButtons();
}

// Asks the platform on each call and is not held to one reading per millisecond. On failure the
// outputs are set to 0 and the result is -1.
int GetMousePosition(int* x, int* y) {
  int px = 0, py = 0;
  int result = -1;
  if (PrepareRead() == 0 && PlatformMouseGetPosition(&px, &py) == 0) {
    ClientToScreen(&px, &py);
    result = 0;
  }
  if (x != nullptr) *x = px;
  if (y != nullptr) *y = py;
  return result;
}

// The reverse of ClientToScreen: x 320 on a screen 640 wide goes to 400 in a client area 800 wide.
int SetMousePosition(int x, int y) {
  if (PrepareRead() != 0) return -1;
  int cw = 0, ch = 0;
  if (GetClientAreaSize(&cw, &ch) != 0) return -1;
  int sw = GetScreenWidthSetting(), sh = GetScreenHeightSetting();
  if (GetWindowModeFlag() && sw > 0 && sh > 0) {
    x = static_cast<int>(static_cast<int64_t>(x) * cw / sw);
    y = static_cast<int>(static_cast<int64_t>(y) * ch / sh);
  }
  // Limited after scaling, in client pixels; the far edge itself is still allowed.
  x = x < 0 ? 0 : x > cw ? cw : x;
  y = y < 0 ? 0 : y > ch ? ch : y;
  return PlatformMouseSetPosition(x, y);
}

int GetMouseWheelRotation(int keepRemainder) {
  if (PrepareRead() != 0) return 0;
  // The wheel totals live in UmWindow. The first argument picks the wheel: 0 here, 1 in
  // GetMouseHWheelRotation.
  return TakeMouseWheelNotches(0, keepRemainder);
}

int GetMouseHWheelRotation(int keepRemainder) {
  if (PrepareRead() != 0) return 0;
  return TakeMouseWheelNotches(1, keepRemainder);
}

float GetMouseWheelRotationF(int clear) {
  if (PrepareRead() != 0) return 0.0f;
  return ReadMouseWheelNotches(0, clear);
}

float GetMouseHWheelRotationF(int clear) {
  if (PrepareRead() != 0) return 0.0f;
  return ReadMouseWheelNotches(1, clear);
}

void NoteMouseClick(int button, int x, int y) {
  // Takes exactly one button per entry; combined bits such as 3 are ignored.
  if (button != 1 && button != 2 && button != 4) return;
  if (Input.ClickCount == ClickLogSize) return;  // full: the oldest clicks are kept
  // Scaled when the click happens, so a later change of the window size does not move logged
  // clicks.
  ClientToScreen(&x, &y);
  Input.Clicks[Input.ClickCount++] = MouseClick{button, x, y};
}

// Hands out the oldest click. With remove 0 the entry stays and the next call returns it again.
int GetMouseClickLog(int* button, int* x, int* y, int remove) {
  if (PrepareRead() != 0) return -1;
  if (Input.ClickCount == 0) return -1;
  const MouseClick click = Input.Clicks[0];
  if (button != nullptr) *button = click.Button;
  if (x != nullptr) *x = click.X;
  if (y != nullptr) *y = click.Y;
  if (remove) {
    memmove(&Input.Clicks[0], &Input.Clicks[1], sizeof(MouseClick) * static_cast<size_t>(Input.ClickCount - 1));
    --Input.ClickCount;
  }
  return 0;
}

int SetMouseCursorVisible(int visible) {
  Input.CursorHidden = visible ? 0 : 1;
  return PlatformWindowShowCursor(visible ? 1 : 0);
}

// ---------------------------------------------------------------- Input events

int GetNextInputEvent(InputEvent* out) {
  // Does not pump messages, wait or start input; it only takes what QueueInputEvent has stored. A
  // result of 0 means there was nothing, and out is then left unchanged.
  if (out == nullptr) return 0;
  UM_LOCK_SCOPE(&EventQueue.Lock);
  if (EventQueue.Count == 0) return 0;
  *out = EventQueue.Events[EventQueue.Read];
  EventQueue.Read = (EventQueue.Read + 1) % InputEventQueueSize;
  --EventQueue.Count;
  return 1;
}

int ClearInputEvents() {
  ClearEventQueue();
  return 0;
}

// A code without an entry in the table gives an empty text and not null.
const char* GetKeyName(int keyCode) {
  for (const KeyName& key : KeyNames)
    if (key.Code == keyCode) return key.Name;
  return "";
}
