// ----------------------------------------------------------------------------
// Joypads over SDL2: pads with a controller mapping are opened as game controllers and
// read in the standard layout; the others are opened as plain joysticks and read raw.
// ----------------------------------------------------------------------------
#include "../PlatformJoypad.h"

#include <stdio.h>
#include <string.h>

#include "SdlShared.h"

namespace {

// Keeps a table of opened SDL pads that the other functions address by index. Discovery runs
// either inside PlatformJoypadStart or ahead of it on the thread begun by
// PlatformJoypadStartLooking; both fill the shared Joypads state, and Start takes over a finished
// look instead of scanning again. Nothing here locks that state, so pads must not be read between
// the start of a look and the join in PlatformJoypadFinishLooking. PlatformJoypadEnd joins, closes
// the handles and empties the table, and a new scan begins only after it.
constexpr int MaxPads = 16;

// Joystick is set for both kinds of pad, so naming and rumble can use it without asking which kind
// it is. For a controller it is borrowed from Controller and must not be closed on its own.
struct SdlPad {
  SDL_GameController* Controller;  // null for a raw pad
  SDL_Joystick* Joystick;
};

struct JoypadState {
  // Set only once SDL_InitSubSystem has succeeded, so that CloseAll answers it with exactly one
  // quit.
  int SubsystemStarted;
  int Count;
  SdlPad Pads[MaxPads];
  SDL_Thread* Looker;  // a look begun ahead of input start-up, until it is joined
  // Carries the limit to the look's thread, whose function captures nothing.
  int LookLimit;
  int Found;           // a finished look waits for PlatformJoypadStart
};

JoypadState Joypads;

struct ButtonRow {
  SDL_GameControllerButton Button;
  uint32_t Bit;
};

constexpr ButtonRow ControllerButtons[] = {
    {SDL_CONTROLLER_BUTTON_DPAD_UP, PadButton_DpadUp},
    {SDL_CONTROLLER_BUTTON_DPAD_DOWN, PadButton_DpadDown},
    {SDL_CONTROLLER_BUTTON_DPAD_LEFT, PadButton_DpadLeft},
    {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, PadButton_DpadRight},
    {SDL_CONTROLLER_BUTTON_START, PadButton_Start},
    {SDL_CONTROLLER_BUTTON_BACK, PadButton_Back},
    {SDL_CONTROLLER_BUTTON_LEFTSTICK, PadButton_LeftThumb},
    {SDL_CONTROLLER_BUTTON_RIGHTSTICK, PadButton_RightThumb},
    {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, PadButton_LeftShoulder},
    {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, PadButton_RightShoulder},
    {SDL_CONTROLLER_BUTTON_A, PadButton_A},
    {SDL_CONTROLLER_BUTTON_B, PadButton_B},
    {SDL_CONTROLLER_BUTTON_X, PadButton_X},
    {SDL_CONTROLLER_BUTTON_Y, PadButton_Y},
};

// Tests each direction by itself because SDL reports a diagonal as two directions at once: right
// and up together give PadHat_Up | PadHat_Right. A centred hat gives 0.
int HatBits(Uint8 hat) {
  int bits = 0;
  if (hat & SDL_HAT_UP) bits |= PadHat_Up;
  if (hat & SDL_HAT_RIGHT) bits |= PadHat_Right;
  if (hat & SDL_HAT_DOWN) bits |= PadHat_Down;
  if (hat & SDL_HAT_LEFT) bits |= PadHat_Left;
  return bits;
}

// Cuts a long name to fit and always terminates it: a size of 8 keeps 7 characters. A null name
// becomes an empty string, and a null or empty buffer is left alone.
void CopyName(char* out, int size, const char* name) {
  if (out == nullptr || size <= 0) return;
  snprintf(out, static_cast<size_t>(size), "%s", name != nullptr ? name : "");
}

// Starts the pad subsystem and opens the pads it knows.
int Discover(int maxPads) {
  if (maxPads > MaxPads) maxPads = MaxPads;
  // Pads keep reporting while the window is in the background; the engine decides what an
  // inactive window means.
  SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
  if (SDL_InitSubSystem(SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER) != 0) return 0;
  Joypads.SubsystemStarted = 1;
  int devices = SDL_NumJoysticks();
  // Appends at Count, so the table must be empty on entry. A device that cannot be opened is
  // skipped and leaves no gap: if device 0 fails, device 1 becomes pad 0.
  for (int i = 0; i < devices && Joypads.Count < maxPads; ++i) {
    SdlPad pad = {};
    if (SDL_IsGameController(i)) {
      pad.Controller = SDL_GameControllerOpen(i);
      if (pad.Controller != nullptr) pad.Joystick = SDL_GameControllerGetJoystick(pad.Controller);
    }
    // A controller that would not open as one still gets a chance as a raw pad.
    if (pad.Joystick == nullptr) pad.Joystick = SDL_JoystickOpen(i);
    if (pad.Joystick == nullptr) continue;
    Joypads.Pads[Joypads.Count++] = pad;
  }
  return Joypads.Count;
}

void CloseAll() {
  for (int i = 0; i < Joypads.Count; ++i) {
    SdlPad& pad = Joypads.Pads[i];
    // Closing the controller also releases the joystick borrowed from it, hence one close per pad
    // and never both.
    if (pad.Controller != nullptr) SDL_GameControllerClose(pad.Controller);
    else if (pad.Joystick != nullptr) SDL_JoystickClose(pad.Joystick);
  }
  // Comes after the handles are closed, since they belong to the subsystem that is shut down here.
  if (Joypads.SubsystemStarted) SDL_QuitSubSystem(SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER);
  Joypads.SubsystemStarted = 0;
  Joypads.Count = 0;
  memset(Joypads.Pads, 0, sizeof(Joypads.Pads));
}

}  // namespace

int PlatformJoypadStartLooking(int maxPads) {
  PlatformJoypadEnd();
  // Finding the pads (the device scan, the controller mappings) takes a while; it runs
  // beside the caller, who keeps away from the library until it is finished. The library's
  // own thread, so that what it keeps per thread goes with it.
  Joypads.LookLimit = maxPads;
  Joypads.Looker = SDL_CreateThread(
      [](void*) -> int {
        Discover(Joypads.LookLimit);
        return 0;
      },
      "ulmox-pads", nullptr);
  // After a failure Looker is null and Found is 0, so a later PlatformJoypadStart simply scans on
  // its own thread.
  return Joypads.Looker != nullptr ? 0 : -1;
}

void PlatformJoypadFinishLooking() {
  if (Joypads.Looker == nullptr) return;
  // The join is what makes the table written by the thread readable here; it blocks until the scan
  // is over.
  SDL_WaitThread(Joypads.Looker, nullptr);
  Joypads.Looker = nullptr;
  Joypads.Found = 1;
}

int PlatformJoypadStart(int maxPads) {
  PlatformJoypadFinishLooking();
  // A look is used up by one start; the next start without a new look closes the pads and scans
  // again.
  if (Joypads.Found) {
    Joypads.Found = 0;
    // The look may have been given a larger limit than this call: with 4 pads found and maxPads 2
    // the answer is 2.
    return Joypads.Count < maxPads ? Joypads.Count : maxPads;
  }
  PlatformJoypadEnd();
  return Discover(maxPads);
}

void PlatformJoypadEnd() {
  PlatformJoypadFinishLooking();
  Joypads.Found = 0;
  CloseAll();
}

// Answers 1 for a controller, 0 for a raw pad and -1 for an index outside the table.
int PlatformJoypadDescribe(int index, char* name, int nameSize, char* product, int productSize) {
  if (index < 0 || index >= Joypads.Count) return -1;
  const SdlPad& pad = Joypads.Pads[index];
  const char* device = pad.Controller != nullptr ? SDL_GameControllerName(pad.Controller) : SDL_JoystickName(pad.Joystick);
  CopyName(name, nameSize, device);
  CopyName(product, productSize, SDL_JoystickName(pad.Joystick));
  return pad.Controller != nullptr ? 1 : 0;
}

int PlatformJoypadRead(int index, PlatformPadReading* out) {
  if (index < 0 || index >= Joypads.Count || out == nullptr) return -1;
  memset(out, 0, sizeof(*out));
  const SdlPad& pad = Joypads.Pads[index];
  // Refreshes the state of the open pads, so that a reading is current without waiting for the
  // event pump.
  SDL_JoystickUpdate();
  if (pad.Controller != nullptr) {
    SDL_GameController* c = pad.Controller;
    out->AxisCount = 6;
    out->Axes[PadAxis_LeftX] = SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_LEFTX);
    out->Axes[PadAxis_LeftY] = SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_LEFTY);
    out->Axes[PadAxis_RightX] = SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_RIGHTX);
    out->Axes[PadAxis_RightY] = SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_RIGHTY);
    // Triggers come as 0..32767; the standard layout counts them in 0..255.
    int left = SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_TRIGGERLEFT);
    int right = SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_TRIGGERRIGHT);
    // A resting or negative value gives 0; 16384 gives 16384 * 255 / 32767 = 127, and 32767 gives
    // 255.
    out->Axes[PadAxis_LeftTrigger] = left > 0 ? left * 255 / 32767 : 0;
    out->Axes[PadAxis_RightTrigger] = right > 0 ? right * 255 / 32767 : 0;
    for (const ButtonRow& row : ControllerButtons)
      if (SDL_GameControllerGetButton(c, row.Button)) out->Buttons |= row.Bit;
    return 0;
  }
  SDL_Joystick* j = pad.Joystick;
  int axes = SDL_JoystickNumAxes(j);
  // SDL answers a negative count on failure, which becomes 0; a count above the array's size is
  // cut to it.
  out->AxisCount = axes < PlatformPadMaxAxes ? (axes > 0 ? axes : 0) : PlatformPadMaxAxes;
  for (int i = 0; i < out->AxisCount; ++i) out->Axes[i] = SDL_JoystickGetAxis(j, i);
  int hats = SDL_JoystickNumHats(j);
  out->HatCount = hats < PlatformPadMaxHats ? (hats > 0 ? hats : 0) : PlatformPadMaxHats;
  for (int i = 0; i < out->HatCount; ++i) out->Hats[i] = HatBits(SDL_JoystickGetHat(j, i));
  int buttons = SDL_JoystickNumButtons(j);
  if (buttons > PlatformPadMaxButtons) buttons = PlatformPadMaxButtons;
  for (int i = 0; i < buttons; ++i)
    if (SDL_JoystickGetButton(j, i)) out->Buttons |= 1u << i;
  return 0;
}

int PlatformJoypadRumble(int index, int low, int high, int milliseconds) {
  if (index < 0 || index >= Joypads.Count) return -1;
  // Limits the strength before the cast, which would otherwise wrap: 65536 would turn into 0
  // instead of full strength.
  auto clamp = [](int v) { return static_cast<Uint16>(v < 0 ? 0 : v > 65535 ? 65535 : v); };
  Uint32 duration = milliseconds < 0 ? SDL_HAPTIC_INFINITY : static_cast<Uint32>(milliseconds);
  return SDL_JoystickRumble(Joypads.Pads[index].Joystick, clamp(low), clamp(high), duration) == 0 ? 0 : -1;
}
