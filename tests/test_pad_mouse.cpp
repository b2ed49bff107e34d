// Joypads (SDL virtual joysticks) and the mouse (pushed SDL events): the input word, the
// axis scales with their dead zone, hats, the pad-to-key table, mouse position, buttons,
// wheel and the click log.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "EngineFixture.h"
#include "UmInput.h"
#include "UmWindow.h"

namespace {

// Virtual pads are attached to SDL first and the engine is started after that, so the device is
// already present when Start() runs. A test then sets raw values on the joystick, calls Settle()
// to make them current, and compares what the engine's pad calls return. Attached devices live in
// SDL rather than in the engine, so the fixture remembers their indices and detaches them in
// TearDown. The mouse and keyboard tests further down need no device: they push events and let the
// engine's message pump or its polled calls pick them up.
class PadTest : public EngineTest {
 protected:
  // The joystick subsystem must be up before a virtual device can be attached. The fatal assertion
  // keeps the test body from running if SDL refuses.
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(0, SDL_InitSubSystem(SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER));
  }
  // The engine is taken down first, while its devices still exist. Then the pads are detached,
  // which needs the subsystem running, and the quit call balances the init in SetUp.
  void TearDown() override {
    EngineTest::TearDown();
    for (int index : Attached) SDL_JoystickDetachVirtual(index);
    SDL_QuitSubSystem(SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER);
  }
  // A pad in the standard controller layout: 6 axes, all controller buttons.
  SDL_Joystick* AttachController() {
    // No hats are declared, so the D-pad exists only as four buttons and any Pov value must be
    // built from them.
    int index = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, SDL_CONTROLLER_AXIS_MAX,
                                          SDL_CONTROLLER_BUTTON_MAX, 0);
    return Open(index);
  }
  // A pad without a controller mapping: 4 axes, 32 buttons, 1 hat.
  SDL_Joystick* AttachRawPad() { return Open(SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_FLIGHT_STICK, 4, 32, 1)); }
  // Shared by all attach paths. It uses EXPECT because gtest's ASSERT macros return without a
  // value and so cannot be used in a function that returns a pointer.
  SDL_Joystick* Open(int index) {
    EXPECT_GE(index, 0) << SDL_GetError();
    Attached.push_back(index);
    SDL_Joystick* joystick = SDL_JoystickOpen(index);  // the virtual device takes values while open
    Opened.push_back(joystick);
    return joystick;
  }
  // Pads are read at most once per millisecond.
  void Settle() {
    // Values set on a virtual joystick only become its current state in an update. The clock step
    // comes after it, so the next engine read is due and finds the new values.
    SDL_JoystickUpdate();
    NextMillisecond();
  }

  std::vector<int> Attached;
  std::vector<SDL_Joystick*> Opened;
};

struct StickCase {
  Sint16 Raw;
  int Expected;
};

}  // namespace

// Each reading is checked through several views of the same pad: the scaled sticks, the input
// word, the direct state and the standard state.
TEST_F(PadTest, StandardControllerSticksTriggersButtonsAndDpad) {
  SDL_Joystick* pad = AttachController();
  ASSERT_TRUE(SDL_IsGameController(0));
  Start();
  ASSERT_EQ(1, GetPadCount());
  EXPECT_EQ(1, IsStandardPad(1));

  // Dead zone 0.35: h = 11468 of 32767.
  const StickCase sticks[] = {{-32768, -1000}, {32767, 1000}, {0, 0}, {11468, 0}, {-11468, 0},
                              {11469, 0},      {20000, 400},  {-20000, -400}};
  // Past the dead zone the rest of the travel is stretched to 0..1000: (20000 - 11468) * 1000 /
  // (32767 - 11468) = 400.58, cut to 400. By the same formula 11469 gives 0.05, so it still reads
  // 0. Left X and right Y move together while the other two axes rest, so a mixed-up axis would
  // show.
  for (const StickCase& c : sticks) {
    SDL_JoystickSetVirtualAxis(pad, SDL_CONTROLLER_AXIS_LEFTX, c.Raw);
    SDL_JoystickSetVirtualAxis(pad, SDL_CONTROLLER_AXIS_RIGHTY, c.Raw);
    Settle();
    // 99 is no expected result, so a call that failed to write its outputs would be noticed.
    int x = 99, y = 99;
    GetPadAnalog(&x, &y, 1);
    EXPECT_EQ(c.Expected, x) << "raw " << c.Raw;
    EXPECT_EQ(0, y);
    GetPadAnalogRight(&x, &y, 1);
    EXPECT_EQ(0, x);
    EXPECT_EQ(c.Expected, y) << "raw " << c.Raw;
  }
  SDL_JoystickSetVirtualAxis(pad, SDL_CONTROLLER_AXIS_LEFTX, 32767);  // right beyond half way
  SDL_JoystickSetVirtualAxis(pad, SDL_CONTROLLER_AXIS_RIGHTY, 0);
  SDL_JoystickSetVirtualButton(pad, SDL_CONTROLLER_BUTTON_A, 1);
  SDL_JoystickSetVirtualButton(pad, SDL_CONTROLLER_BUTTON_START, 1);
  SDL_JoystickSetVirtualButton(pad, SDL_CONTROLLER_BUTTON_DPAD_UP, 1);
  // Full left trigger, no right trigger: Z = +1000 (a released trigger is the axis minimum).
  SDL_JoystickSetVirtualAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERLEFT, 32767);
  SDL_JoystickSetVirtualAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -32768);
  Settle();
  // Right (stick), up (D-pad), button 1 (A), button 8 (Start).
  EXPECT_EQ(PadInput_Right | PadInput_Up | (1 << 4) | (1 << 11), GetPadInput(1));
  PadDirectState state;
  ASSERT_EQ(0, GetPadDirectState(1, &state));
  // Pov is an angle in hundredths of a degree, clockwise from up. Up is therefore 0, which differs
  // from the -1 of a centred hat.
  EXPECT_EQ(0, state.Pov[0]);
  EXPECT_EQ(1000, state.Z);
  EXPECT_EQ(0x80, state.Buttons[0]);
  EXPECT_EQ(0x80, state.Buttons[7]);
  PadStandardState standard;
  ASSERT_EQ(0, GetPadStandardState(1, &standard));
  EXPECT_EQ(0x1000 | 0x10 | 0x1, standard.Buttons);  // A, start, D-pad up
  // The full axis span of a trigger, -32768..32767, is mapped onto 0..255 here, and each trigger
  // has its own field, unlike the shared Z above.
  EXPECT_EQ(255, standard.LeftTrigger);
  EXPECT_EQ(0, standard.RightTrigger);
  EXPECT_EQ(32767, standard.ThumbLX);

  // Down and left together on the D-pad: 22500, and both direction bits.
  SDL_JoystickSetVirtualButton(pad, SDL_CONTROLLER_BUTTON_DPAD_UP, 0);
  SDL_JoystickSetVirtualButton(pad, SDL_CONTROLLER_BUTTON_DPAD_DOWN, 1);
  SDL_JoystickSetVirtualButton(pad, SDL_CONTROLLER_BUTTON_DPAD_LEFT, 1);
  // The stick has to return to the centre, or its Right bit would still be in the input word
  // checked below.
  SDL_JoystickSetVirtualAxis(pad, SDL_CONTROLLER_AXIS_LEFTX, 0);
  SDL_JoystickSetVirtualAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERLEFT, -32768);
  SDL_JoystickSetVirtualAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767);
  Settle();
  ASSERT_EQ(0, GetPadDirectState(1, &state));
  EXPECT_EQ(22500, state.Pov[0]);
  EXPECT_EQ(-1000, state.Z);
  // A and Start were never released, so their bits are expected again beside the new directions.
  EXPECT_EQ(PadInput_Down | PadInput_Left | (1 << 4) | (1 << 11), GetPadInput(1));
}

// Without a controller mapping the pad still works through the input word, the analog call and the
// direct state, but the standard state is refused with -1.
TEST_F(PadTest, RawPadAxesHatsAndButtons) {
  SDL_Joystick* pad = AttachRawPad();
  ASSERT_FALSE(SDL_IsGameController(0));
  Start();
  ASSERT_EQ(1, GetPadCount());
  EXPECT_EQ(0, IsStandardPad(1));
  PadStandardState standard;
  EXPECT_EQ(-1, GetPadStandardState(1, &standard));

  // Raw units are 0..65535 (SDL value + 32768); dead zone 0.35 = 11468 either side of 0x8000.
  const StickCase axes[] = {{-32768, -1000}, {32767, 1000}, {-1, 0}, {0, 0},
                            {11467, 0},      {-11468, 0},   {16384, 230}, {-16384, -230}};
  // Same stretch as for the controller: (16384 - 11468) * 1000 / 21299 = 230.8, cut to 230, and
  // -16384 mirrors it. Cutting is towards zero on both sides. SDL's -1 and 0 are 32767 and 32768
  // in raw units, the two values around the centre.
  for (const StickCase& c : axes) {
    SDL_JoystickSetVirtualAxis(pad, 1, c.Raw);
    SDL_JoystickSetVirtualAxis(pad, 3, c.Raw);  // Rx
    Settle();
    int x = 99, y = 99;
    GetPadAnalog(&x, &y, 1);
    EXPECT_EQ(0, x);
    EXPECT_EQ(c.Expected, y) << "raw " << c.Raw;
    PadDirectState state;
    ASSERT_EQ(0, GetPadDirectState(1, &state));
    EXPECT_EQ(c.Expected, state.Rx) << "raw " << c.Raw;
  }
  // Both axes go back to the centre so that only the hat can set direction bits in the next loop.
  SDL_JoystickSetVirtualAxis(pad, 1, 0);
  SDL_JoystickSetVirtualAxis(pad, 3, 0);

  struct HatCase {
    Uint8 Hat;
    int Angle;
    int Bits;
  };
  // A diagonal gives one angle between its neighbours but sets two direction bits: right and up is
  // 4500 with both bits. Centred is -1, since 0 already means up.
  const HatCase hats[] = {
      {SDL_HAT_CENTERED, -1, 0},
      {SDL_HAT_RIGHT, 9000, PadInput_Right},
      {SDL_HAT_RIGHTUP, 4500, PadInput_Right | PadInput_Up},
      {SDL_HAT_LEFTDOWN, 22500, PadInput_Left | PadInput_Down},
      {SDL_HAT_UP, 0, PadInput_Up},
  };
  for (const HatCase& c : hats) {
    SDL_JoystickSetVirtualHat(pad, 0, c.Hat);
    Settle();
    PadDirectState state;
    ASSERT_EQ(0, GetPadDirectState(1, &state));
    EXPECT_EQ(c.Angle, state.Pov[0]);
    EXPECT_EQ(c.Bits, GetPadInput(1)) << "hat " << int(c.Hat);
  }
  // The last hat case was up, and its bit would otherwise remain in the word compared below.
  SDL_JoystickSetVirtualHat(pad, 0, SDL_HAT_CENTERED);
  // Buttons 1..24 are bits 4..27; the 25th and later have no bit.
  SDL_JoystickSetVirtualButton(pad, 0, 1);
  SDL_JoystickSetVirtualButton(pad, 23, 1);
  SDL_JoystickSetVirtualButton(pad, 24, 1);
  Settle();
  EXPECT_EQ((1 << 4) | (1 << 27), GetPadInput(1));
}

TEST_F(PadTest, DeadZoneCanBeChanged) {
  SDL_Joystick* pad = AttachController();
  Start();
  SDL_JoystickSetVirtualAxis(pad, SDL_CONTROLLER_AXIS_LEFTX, 8000);
  SDL_JoystickSetVirtualAxis(pad, SDL_CONTROLLER_AXIS_LEFTY, -32768);  // full up
  Settle();
  PadStandardState standard;
  ASSERT_EQ(0, GetPadStandardState(1, &standard));
  // Standard thumb Y has the opposite sign to SDL's axis. Turning -32768 over would give 32768,
  // one more than a signed 16-bit value can hold, so the expected result is 32767.
  EXPECT_EQ(32767, standard.ThumbLY) << "up counts upwards";
  SDL_JoystickSetVirtualAxis(pad, SDL_CONTROLLER_AXIS_LEFTY, 0);
  Settle();
  int x = 0, y = 0;
  GetPadAnalog(&x, &y, 1);
  // 8000 lies inside the default dead zone of 11468, so the stick reads as centred.
  EXPECT_EQ(0, x);
  ASSERT_EQ(0, SetPadDeadZone(1, 0.0));
  // There is no Settle() between the two calls: a new dead zone must take effect on the very next
  // read, with the stick unmoved. With no dead zone the scale is a plain 8000 * 1000 / 32767 =
  // 244.
  GetPadAnalog(&x, &y, 1);
  EXPECT_EQ(8000 * 1000 / 32767, x);
  // Zones above 1.0 and pads that are not attached are refused.
  EXPECT_EQ(-1, SetPadDeadZone(1, 1.5));
  EXPECT_EQ(-1, SetPadDeadZone(2, 0.1));
}

TEST_F(PadTest, MissingPadsGiveNothing) {
  AttachController();
  Start();
  // One pad is attached, so 2 and 16 are absent and the others are no pad number at all. -1 has
  // every bit set, the key flag included, and still reads 0 because no key is down.
  for (int id : {0, 2, 16, 17, 0xFFF, -1}) {
    EXPECT_EQ(0, GetPadInput(id)) << id;
    int x = 7, y = 7;
    // The analog call returns 0 even for a missing pad, so callers can only rely on the outputs,
    // which must be overwritten with 0. The direct state call reports the absence with -1.
    EXPECT_EQ(0, GetPadAnalog(&x, &y, id));
    EXPECT_EQ(0, x);
    EXPECT_EQ(0, y);
    PadDirectState state;
    EXPECT_EQ(-1, GetPadDirectState(id, &state)) << id;
    EXPECT_EQ(0, IsStandardPad(id));
    EXPECT_EQ(-1, StartPadVibration(id, 500, 10));
  }
}


// A pad with a name and a rumble motor of its own: what the engine asks of the device.
namespace {
// SDL calls the rumble function through a plain C pointer, so the calls are collected in a global.
// It outlives a test and has to be cleared before use.
std::vector<std::pair<int, int>> Rumbles;
int RecordRumble(void*, Uint16 low, Uint16 high) {
  Rumbles.push_back({low, high});
  return 0;
}
}  // namespace

TEST_F(PadTest, NameAndVibrationReachTheDevice) {
  Rumbles.clear();
  SDL_VirtualJoystickDesc desc;
  SDL_zero(desc);
  // SDL checks this field and rejects a description whose version does not match.
  desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  desc.type = SDL_JOYSTICK_TYPE_FLIGHT_STICK;
  desc.naxes = 2;
  desc.nbuttons = 4;
  desc.name = "Ulmox Test Stick";
  desc.Rumble = RecordRumble;
  Open(SDL_JoystickAttachVirtualEx(&desc));
  Start();
  ASSERT_EQ(1, GetPadCount());
  char name[64] = "x", product[64] = "x";
  ASSERT_EQ(0, GetPadName(1, name, sizeof(name), product, sizeof(product)));
  EXPECT_STREQ("Ulmox Test Stick", name);
  EXPECT_STREQ("Ulmox Test Stick", product);
  // Six bytes hold five characters and the terminator, so the name is cut to "Ulmox". A null
  // product buffer with size 0 is accepted when only the name is wanted.
  char shortName[6] = "";
  ASSERT_EQ(0, GetPadName(1, shortName, sizeof(shortName), nullptr, 0));  // cut to the buffer
  EXPECT_STREQ("Ulmox", shortName);
  EXPECT_EQ(-1, GetPadName(2, name, sizeof(name), product, sizeof(product)));

  // Power 0..1000 onto both motors' 0..65535; stopping sets them to 0.
  EXPECT_EQ(0, StartPadVibration(1, 500, 200));
  EXPECT_EQ(0, StartPadVibration(1, 1000, -1));
  EXPECT_EQ(0, StopPadVibration(1));
  EXPECT_EQ(-1, StartPadVibration(1, 1001, 10));
  EXPECT_EQ(-1, StartPadVibration(1, -1, 10));
  EXPECT_EQ(-1, StopPadVibration(2));
  // Power 500 gives 500 * 65535 / 1000 = 32767.5, cut to 32767. Exactly three entries also prove
  // that the refused calls, with a power outside 0..1000 or a missing pad, never reached the
  // device.
  EXPECT_EQ((std::vector<std::pair<int, int>>{{32767, 32767}, {65535, 65535}, {0, 0}}), Rumbles);
}

// ---------------------------------------------------------------- Keys through the pad table

using PadKeysTest = EngineTest;

TEST_F(PadKeysTest, DefaultTableMapsKeysOntoPadOneWithoutAnyPad) {
  Start();
  struct KeyBitCase {
    SDL_Scancode Key;
    int Bits;
  };
  // Several keys may share one bit, as the arrow and the number pad key do for down. Return has no
  // entry in the default table, so its expected word is 0.
  const KeyBitCase keys[] = {
      {SDL_SCANCODE_DOWN, PadInput_Down},  {SDL_SCANCODE_KP_2, PadInput_Down}, {SDL_SCANCODE_LEFT, PadInput_Left},
      {SDL_SCANCODE_KP_6, PadInput_Right}, {SDL_SCANCODE_UP, PadInput_Up},     {SDL_SCANCODE_Z, 1 << 4},
      {SDL_SCANCODE_X, 1 << 5},            {SDL_SCANCODE_C, 1 << 6},           {SDL_SCANCODE_A, 1 << 7},
      {SDL_SCANCODE_S, 1 << 8},            {SDL_SCANCODE_D, 1 << 9},           {SDL_SCANCODE_Q, 1 << 10},
      {SDL_SCANCODE_W, 1 << 11},           {SDL_SCANCODE_ESCAPE, 1 << 12},     {SDL_SCANCODE_SPACE, 1 << 13},
      {SDL_SCANCODE_RETURN, 0},
  };
  for (const KeyBitCase& c : keys) {
    PushKey(c.Key, true);
    NextMillisecond();
    EXPECT_EQ(c.Bits, GetPadInput(PadInput_WithKeys | 1)) << "scancode " << c.Key;
    // With the key flag, id 0 reads the same table as pad 1.
    EXPECT_EQ(c.Bits, GetPadInput(PadInput_WithKeys)) << "scancode " << c.Key;
    EXPECT_EQ(0, GetPadInput(1)) << "keys only with the flag";
    EXPECT_EQ(0, GetPadInput(PadInput_WithKeys | 2)) << "pad 2 has an empty table";
    // The key is released before the next case, or its bit would be added to the following words.
    PushKey(c.Key, false);
    NextMillisecond();
  }
  // Ids beyond the sixteen tables read no keys (and read nothing out of bounds).
  PushKey(SDL_SCANCODE_Z, true);
  NextMillisecond();
  EXPECT_EQ(0, GetPadInput(PadInput_WithKeys | 17));
  EXPECT_EQ(0, GetPadInput(PadInput_WithKeys | 0xFFF));
}

TEST_F(PadKeysTest, AnyInputReportsTheFirstKeyButNotLatchedOnes) {
  Start();
  EXPECT_EQ(0, CheckAnyInput(7));
  PushKey(SDL_SCANCODE_CAPSLOCK, true);  // can stay latched
  NextMillisecond();
  EXPECT_EQ(0, CheckAnyInput(1));
  // S is pushed before A, so the expected KeyA shows that the order of the codes decides and not
  // the order of the presses. Caps Lock is still down and still ignored.
  PushKey(SDL_SCANCODE_S, true);
  PushKey(SDL_SCANCODE_A, true);
  NextMillisecond();
  EXPECT_EQ(KeyA, CheckAnyInput(1)) << "lowest code first";
  EXPECT_EQ(0, CheckAnyInput(2 | 4)) << "keys only count as keyboard input";
}

TEST_F(PadKeysTest, TableCanBeChanged) {
  Start();
  // One key may set several bits at once, and bits outside the default table are allowed. The
  // three other key slots take 0 or -1 without an error. Pad numbers run from 1 to 16, hence the
  // two refusals below.
  ASSERT_EQ(0, SetPadKeyMapping(2, (1 << 4) | (1 << 20), KeyEnter, 0, -1, 0));
  EXPECT_EQ(-1, SetPadKeyMapping(0, 1, KeyEnter, 0, 0, 0));
  EXPECT_EQ(-1, SetPadKeyMapping(17, 1, KeyEnter, 0, 0, 0));
  PushKey(SDL_SCANCODE_RETURN, true);
  NextMillisecond();
  EXPECT_EQ((1 << 4) | (1 << 20), GetPadInput(PadInput_WithKeys | 2));
  EXPECT_EQ(0, GetPadInput(PadInput_WithKeys | 1));
}

// Opposite keys do not cancel out: right beats left and up beats down. Y grows downwards, so up is
// -1000. Keys always give full deflection, and the number pad counts like the arrows.
TEST_F(PadKeysTest, AnalogFromKeysRightOverLeftUpOverDown) {
  Start();
  struct AnalogCase {
    std::vector<SDL_Scancode> Keys;
    int X, Y;
  };
  const AnalogCase cases[] = {
      {{SDL_SCANCODE_LEFT}, -1000, 0},
      {{SDL_SCANCODE_KP_6}, 1000, 0},
      {{SDL_SCANCODE_LEFT, SDL_SCANCODE_RIGHT}, 1000, 0},
      {{SDL_SCANCODE_KP_2}, 0, 1000},
      {{SDL_SCANCODE_DOWN, SDL_SCANCODE_KP_8}, 0, -1000},
      {{SDL_SCANCODE_KP_4, SDL_SCANCODE_UP}, -1000, -1000},
  };
  for (const AnalogCase& c : cases) {
    for (SDL_Scancode key : c.Keys) PushKey(key, true);
    NextMillisecond();
    int x = 5, y = 5;
    GetPadAnalog(&x, &y, PadInput_WithKeys | 1);
    EXPECT_EQ(c.X, x);
    EXPECT_EQ(c.Y, y);
    GetPadAnalog(&x, &y, 1);
    EXPECT_EQ(0, x) << "keys only with the flag";
    for (SDL_Scancode key : c.Keys) PushKey(key, false);
    NextMillisecond();
  }
}

// ---------------------------------------------------------------- Mouse

namespace {

// The push helpers look up the main window's id on each call, so they are used after Start().
// Their coordinates are window pixels, which the engine converts to screen coordinates.
// SDL_PushEvent copies the event, so a local one is enough.
class MouseTest : public EngineTest {
 protected:
  void PushMotion(int x, int y) {
    SDL_Event event;
    SDL_zero(event);
    event.type = SDL_MOUSEMOTION;
    event.motion.windowID = SDL_GetWindowID(SdlMainWindow());
    event.motion.x = x;
    event.motion.y = y;
    SDL_PushEvent(&event);
  }
  void PushButton(Uint8 button, bool down, int x, int y) {
    SDL_Event event;
    SDL_zero(event);
    event.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    event.button.windowID = SDL_GetWindowID(SdlMainWindow());
    event.button.button = button;
    event.button.state = down ? SDL_PRESSED : SDL_RELEASED;
    event.button.x = x;
    event.button.y = y;
    SDL_PushEvent(&event);
  }
  // The vertical step comes first, unlike the x, y order of the other helpers: PushWheel(0, -1) is
  // one horizontal step.
  void PushWheel(int y, int x) {
    SDL_Event event;
    SDL_zero(event);
    event.type = SDL_MOUSEWHEEL;
    event.wheel.windowID = SDL_GetWindowID(SdlMainWindow());
    event.wheel.x = x;
    event.wheel.y = y;
    SDL_PushEvent(&event);
  }
  // The pump handles at most five messages a call: enough calls for every pushed event.
  void Deliver() {
    // 40 calls of five messages make room for 200. The largest batch here is the 80 button events
    // of the click log test.
    for (int i = 0; i < 40; ++i) PumpWindowMessages();
    NextMillisecond();
  }
};

}  // namespace

// A flood of window messages is dispatched five a frame; the key, the button and the
// position that arrive behind it count at once, not when their messages come up.
TEST_F(MouseTest, KeyAndMouseStateDoNotWaitBehindAMessageBacklog) {
  Start();
  enum What { Key, Button, Position };
  for (What what : {Key, Button, Position}) {
    SCOPED_TRACE(what == Key ? "key" : what == Button ? "button" : "position");
    // 40 steps against five messages a call: after the single pump below, most of them are still
    // waiting when the key, button or move is pushed.
    for (int i = 0; i < 40; ++i) PushWheel(1, 0);
    EXPECT_EQ(0, PumpWindowMessages());  // the wheel steps are now queued for dispatch
    if (what == Key) PushKey(SDL_SCANCODE_W, true);
    if (what == Button) PushButton(SDL_BUTTON_RIGHT, true, 10, 10);
    if (what == Position) PushMotion(321, 123);
    // Only the clock moves on here. Pumping as well could work off the backlog and hide a state
    // that arrives late.
    NextMillisecond();
    int x = 0, y = 0;
    if (what == Key) {
      EXPECT_EQ(1, IsKeyDown(17));
    }
    if (what == Button) {
      EXPECT_EQ(2, GetMouseButtons() & 2);
    }
    if (what == Position) {
      EXPECT_EQ(0, GetMousePosition(&x, &y));
      EXPECT_EQ(321, x);
      EXPECT_EQ(123, y);
    }
    // Works off the remaining wheel steps so that the next round starts with a fresh backlog.
    Deliver();
  }
}

TEST_F(MouseTest, PositionIsInScreenCoordinates) {
  SetWindowSizeFactor(2.0, 2.0);  // 1280 x 960 client area for the 640 x 480 screen
  Start();
  PushMotion(300, 101);
  Deliver();
  int x = 0, y = 0;
  ASSERT_EQ(0, GetMousePosition(&x, &y));
  // Window pixels are divided by the size factor and the fraction is dropped: 300 / 2 = 150 and
  // 101 / 2 = 50.5, which becomes 50.
  EXPECT_EQ(150, x);
  EXPECT_EQ(50, y);
  // Setting goes the other way and clamps to the screen.
  ASSERT_EQ(0, SetMousePosition(10, 20));
  GetMousePosition(&x, &y);
  EXPECT_EQ(10, x);
  EXPECT_EQ(20, y);
  ASSERT_EQ(0, SetMousePosition(5000, -3));
  GetMousePosition(&x, &y);
  // The upper limit is the screen width itself, 640 and not 639.
  EXPECT_EQ(640, x);
  EXPECT_EQ(0, y);
}

TEST_F(MouseTest, ButtonsFollowPressAndRelease) {
  Start();
  EXPECT_EQ(0, GetMouseButtons());
  PushButton(SDL_BUTTON_LEFT, true, 10, 10);
  PushButton(SDL_BUTTON_MIDDLE, true, 10, 10);
  Deliver();
  EXPECT_EQ(MouseInput_Left | MouseInput_Middle, GetMouseButtons());
  // Mouse input is reported as -1, where a key is reported by its code. The next line leaves out
  // bit 4, so the held buttons do not count.
  EXPECT_EQ(-1, CheckAnyInput(4));
  EXPECT_EQ(0, CheckAnyInput(1 | 2));
  PushButton(SDL_BUTTON_LEFT, false, 10, 10);
  PushButton(SDL_BUTTON_RIGHT, true, 10, 10);
  Deliver();
  EXPECT_EQ(MouseInput_Right | MouseInput_Middle, GetMouseButtons());
  PushButton(SDL_BUTTON_RIGHT, false, 10, 10);
  PushButton(SDL_BUTTON_MIDDLE, false, 10, 10);
  Deliver();
  EXPECT_EQ(0, GetMouseButtons());
  EXPECT_EQ(0, CheckAnyInput(7));
}

TEST_F(MouseTest, WheelNotchesWithAndWithoutRemainder) {
  Start();
  PushWheel(2, 0);
  PushWheel(0, -1);
  Deliver();
  // Reading the fractional value with 0 leaves the counter alone, so the whole-number call after
  // it still finds both notches and then clears them.
  EXPECT_FLOAT_EQ(2.0f, GetMouseWheelRotationF(0));
  EXPECT_EQ(2, GetMouseWheelRotation(0));
  EXPECT_EQ(0, GetMouseWheelRotation(0));
  EXPECT_EQ(-1, GetMouseHWheelRotation(1));

  // Partial notches, as precise wheels deliver them.
  PostWindowMessage(WindowMessage_MouseWheel, 180, 0);
  Deliver();
  EXPECT_EQ(1, GetMouseWheelRotation(1));
  PostWindowMessage(WindowMessage_MouseWheel, 60, 0);
  Deliver();
  EXPECT_FLOAT_EQ(1.0f, GetMouseWheelRotationF(0));
  EXPECT_EQ(1, GetMouseWheelRotation(0));
  PostWindowMessage(WindowMessage_MouseWheel, 180, 0);
  Deliver();
  EXPECT_EQ(1, GetMouseWheelRotation(0));  // the half notch is dropped
  // Reading with 0 cleared the counter with its fraction, so nothing is left even for a call that
  // would keep a remainder.
  EXPECT_EQ(0, GetMouseWheelRotation(1));
  PostWindowMessage(WindowMessage_MouseHWheel, -60, 0);
  Deliver();
  // For the fractional call the argument 1 clears the counter, which the 0.0 on the following read
  // confirms.
  EXPECT_FLOAT_EQ(-0.5f, GetMouseHWheelRotationF(1));
  EXPECT_FLOAT_EQ(0.0f, GetMouseHWheelRotationF(0));
}

// Reading with 0 only looks at the oldest click, while 1 also removes it. An empty log returns -1.
TEST_F(MouseTest, ClickLogKeepsTheOldest32) {
  SetWindowSizeFactor(2.0, 2.0);
  Start();
  int button = 0, x = 0, y = 0;
  EXPECT_EQ(-1, GetMouseClickLog(&button, &x, &y, 1));
  PushButton(SDL_BUTTON_RIGHT, true, 40, 60);
  PushButton(SDL_BUTTON_RIGHT, false, 40, 60);  // releases are not clicks
  PushButton(SDL_BUTTON_X1, true, 40, 60);      // nor are the extra buttons
  PushButton(SDL_BUTTON_LEFT, true, 2, 4);
  Deliver();
  ASSERT_EQ(0, GetMouseClickLog(&button, &x, &y, 0));
  EXPECT_EQ(2, button);
  EXPECT_EQ(20, x);
  EXPECT_EQ(30, y);
  ASSERT_EQ(0, GetMouseClickLog(&button, &x, &y, 1));  // the same one again, now removed
  EXPECT_EQ(2, button);
  ASSERT_EQ(0, GetMouseClickLog(&button, &x, &y, 1));
  EXPECT_EQ(1, button);
  EXPECT_EQ(1, x);
  EXPECT_EQ(2, y);
  EXPECT_EQ(-1, GetMouseClickLog(&button, &x, &y, 1));

  // Window x is 2 * i, so click i is logged at screen x = i. The first 32 clicks, 0..31, must come
  // back in order, and clicks 32..39 are dropped because the log is full.
  for (int i = 0; i < 40; ++i) {
    PushButton(SDL_BUTTON_MIDDLE, true, 2 * i, 0);
    PushButton(SDL_BUTTON_MIDDLE, false, 2 * i, 0);
  }
  Deliver();
  for (int i = 0; i < 32; ++i) {
    ASSERT_EQ(0, GetMouseClickLog(&button, &x, &y, 1));
    EXPECT_EQ(i, x);
  }
  EXPECT_EQ(-1, GetMouseClickLog(&button, &x, &y, 1));
}

// Button and wheel events carry the cursor in screen coordinates, as the polled calls do.
TEST_F(MouseTest, ButtonAndWheelEventsInOrderWithTheirPositions) {
  SetWindowSizeFactor(2.0, 2.0);
  Start();
  InputEvent e;
  // Drains events left from the start, so that the first one read below is the first one pushed.
  while (GetNextInputEvent(&e) == 1) {
  }
  PushButton(SDL_BUTTON_LEFT, true, 40, 60);
  PushButton(SDL_BUTTON_LEFT, false, 42, 62);
  PushButton(SDL_BUTTON_X1, true, 2, 4);
  // A move yields no event of its own in this queue, but it sets the cursor for the wheel events
  // after it: (100, 200) becomes (50, 100).
  PushMotion(100, 200);
  PushWheel(2, 0);
  PushWheel(0, -1);
  struct Expected {
    int Kind, Button, X, Y, WheelX, WheelY;
  };
  // Positions belong to the moment of each event, so the release reads 21, 31 although the cursor
  // moved on later. The extra button, which the click log leaves out, does appear here, as 8.
  const Expected expected[] = {
      {InputEvent_MouseButtonDown, MouseInput_Left, 20, 30, 0, 0},
      {InputEvent_MouseButtonUp, MouseInput_Left, 21, 31, 0, 0},
      {InputEvent_MouseButtonDown, 8, 1, 2, 0, 0},
      {InputEvent_MouseWheel, 0, 50, 100, 0, 2},
      {InputEvent_MouseWheel, 0, 50, 100, -1, 0},
  };
  // No Deliver() comes before this loop: the call has to fetch the pushed events by itself. The 0
  // after the loop proves that nothing extra was queued.
  for (const Expected& x : expected) {
    ASSERT_EQ(1, GetNextInputEvent(&e));
    EXPECT_EQ(x.Kind, e.Kind);
    EXPECT_EQ(x.Button, e.Button);
    EXPECT_EQ(x.X, e.X);
    EXPECT_EQ(x.Y, e.Y);
    EXPECT_EQ(x.WheelX, e.WheelX);
    EXPECT_EQ(x.WheelY, e.WheelY);
  }
  EXPECT_EQ(0, GetNextInputEvent(&e));
}
