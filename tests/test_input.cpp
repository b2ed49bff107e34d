// The keyboard: key events reach the 256-byte state in the engine's key codes, and the
// program's event queue in order; the names of the key codes.
#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>

#include "EngineFixture.h"
#include "UmInput.h"

using InputTest = EngineTest;

namespace {

struct KeyCase {
  SDL_Scancode Scancode;
  std::vector<int> Codes;
};

// The keys the game reads, a few extended keys (code + 0x80), both Return keys (each sets
// both Enter codes) and the punctuation keys of the Japanese keyboard, named here by the
// US legends of their positions.
const KeyCase Keys[] = {
    {SDL_SCANCODE_W, {KeyW}},
    {SDL_SCANCODE_S, {KeyS}},
    {SDL_SCANCODE_RETURN, {KeyEnter, KeyNumpadEnter}},
    {SDL_SCANCODE_ESCAPE, {KeyEscape}},
    {SDL_SCANCODE_BACKSPACE, {KeyBack}},
    {SDL_SCANCODE_A, {KeyA}},
    {SDL_SCANCODE_D, {KeyD}},
    {SDL_SCANCODE_F, {KeyF}},
    {SDL_SCANCODE_KP_ENTER, {KeyEnter, KeyNumpadEnter}},
    {SDL_SCANCODE_UP, {KeyUp}},
    {SDL_SCANCODE_RCTRL, {KeyRightControl}},
    {SDL_SCANCODE_DELETE, {KeyDelete}},
    {SDL_SCANCODE_F12, {KeyF12}},
    {SDL_SCANCODE_KP_0, {KeyNumpad0}},
    {SDL_SCANCODE_APOSTROPHE, {KeyColon}},
    {SDL_SCANCODE_LEFTBRACKET, {KeyAt}},
    {SDL_SCANCODE_EQUALS, {KeyCaret}},
    {SDL_SCANCODE_INTERNATIONAL1, {KeyBackslash}},  // the backslash and underscore key
    {SDL_SCANCODE_RIGHTBRACKET, {KeyLeftBracket}},
    {SDL_SCANCODE_BACKSLASH, {KeyRightBracket}},
    {SDL_SCANCODE_SEMICOLON, {KeySemicolon}},
    {SDL_SCANCODE_INTERNATIONAL3, {KeyYen}},
    {SDL_SCANCODE_MINUS, {KeyMinus}},
};

std::vector<int> DownCodes(const unsigned char* states) {
  std::vector<int> codes;
  for (int i = 0; i < 256; ++i)
    if (states[i] != 0) codes.push_back(i);
  return codes;
}

}  // namespace

TEST_F(InputTest, EachKeyReachesItsCode) {
  Start();
  unsigned char states[256];
  for (const KeyCase& key : Keys) {
    PushKey(key.Scancode, true);
    NextMillisecond();
    ASSERT_EQ(0, ReadAllKeyStates(states));
    EXPECT_EQ(key.Codes, DownCodes(states)) << "scancode " << key.Scancode;
    for (int code : key.Codes) EXPECT_EQ(1, IsKeyDown(code)) << "scancode " << key.Scancode;
    PushKey(key.Scancode, false);
    NextMillisecond();
    ASSERT_EQ(0, ReadAllKeyStates(states));
    EXPECT_TRUE(DownCodes(states).empty()) << "scancode " << key.Scancode;
  }
}

TEST_F(InputTest, SeveralKeysAtOnceAndKeysWithoutACode) {
  Start();
  PushKey(SDL_SCANCODE_W, true);
  PushKey(SDL_SCANCODE_S, true);
  PushKey(SDL_SCANCODE_F24, true);  // no code: always up
  NextMillisecond();
  unsigned char states[256];
  ASSERT_EQ(0, ReadAllKeyStates(states));
  EXPECT_EQ((std::vector<int>{KeyW, KeyS}), DownCodes(states));
}

TEST_F(InputTest, StateIsRefreshedAtMostOncePerMillisecond) {
  Start();
  unsigned char states[256];
  // Two reads inside one millisecond: the second neither pumps nor refreshes. A busy machine
  // may let the clock move between them; then the round is tried again, with the key let go
  // and seen up first, until one round stays inside its millisecond.
  int rounds = 0;
  bool sameMillisecond = false;
  for (; rounds < 1000 && !sameMillisecond; ++rounds) {
    PushKey(SDL_SCANCODE_A, false);
    NextMillisecond();
    ReadAllKeyStates(states);
    ASSERT_EQ(0, states[KeyA]) << "round " << rounds;
    NextMillisecond();
    int first = GetMillisecondCount();
    ReadAllKeyStates(states);
    PushKey(SDL_SCANCODE_A, true);
    ReadAllKeyStates(states);
    sameMillisecond = GetMillisecondCount() == first;
  }
  ASSERT_TRUE(sameMillisecond) << "no two reads fell inside one millisecond in " << rounds << " rounds";
  EXPECT_EQ(0, states[KeyA]);
  NextMillisecond();
  ReadAllKeyStates(states);
  EXPECT_EQ(1, states[KeyA]);
}

TEST_F(InputTest, OutOfRangeCodesReadAsUp) {
  Start();
  EXPECT_EQ(0, IsKeyDown(-1));
  EXPECT_EQ(0, IsKeyDown(256));
  EXPECT_EQ(-1, ReadAllKeyStates(nullptr));
}

TEST_F(InputTest, WindowLossForgetsPressedKeys) {
  Start();
  PushKey(SDL_SCANCODE_D, true);
  NextMillisecond();
  EXPECT_EQ(1, IsKeyDown(KeyD));
  TerminateEngine();
  Start();
  NextMillisecond();
  EXPECT_EQ(0, IsKeyDown(KeyD));
}

// ---------------------------------------------------------------- Input events

namespace {

void PushRepeat(SDL_Scancode scancode) {
  SDL_Event event;
  SDL_zero(event);
  event.type = SDL_KEYDOWN;
  event.key.state = SDL_PRESSED;
  event.key.repeat = 1;
  event.key.keysym.scancode = scancode;
  event.key.windowID = SDL_GetWindowID(SdlMainWindow());
  SDL_PushEvent(&event);
}

std::vector<InputEvent> TakeAll() {
  std::vector<InputEvent> events;
  InputEvent e;
  while (GetNextInputEvent(&e) == 1) events.push_back(e);
  return events;
}

}  // namespace

// Taps that come and go between two frames: the polled state never sees the key, the
// events have every press and release, in order, stamped with the clock.
TEST_F(InputTest, TapsBetweenTwoFramesAreAllInTheEvents) {
  Start();
  TakeAll();
  int before = GetMillisecondCount();
  for (int i = 0; i < 3; ++i) {
    PushKey(SDL_SCANCODE_P, true);
    PushKey(SDL_SCANCODE_P, false);
  }
  PushKey(SDL_SCANCODE_F24, true);  // no code: no event
  PushKey(SDL_SCANCODE_RETURN, true);
  PushRepeat(SDL_SCANCODE_RETURN);
  PushKey(SDL_SCANCODE_RETURN, false);
  ASSERT_EQ(0, PumpWindowMessages());
  int after = GetMillisecondCount();
  NextMillisecond();
  EXPECT_EQ(0, IsKeyDown(KeyP));

  struct Expected {
    int Kind, KeyCode, Repeat;
  };
  const Expected expected[] = {
      {InputEvent_KeyDown, KeyP, 0},     {InputEvent_KeyUp, KeyP, 0},       {InputEvent_KeyDown, KeyP, 0},
      {InputEvent_KeyUp, KeyP, 0},       {InputEvent_KeyDown, KeyP, 0},     {InputEvent_KeyUp, KeyP, 0},
      {InputEvent_KeyDown, KeyEnter, 0}, {InputEvent_KeyDown, KeyEnter, 1}, {InputEvent_KeyUp, KeyEnter, 0},
  };
  std::vector<InputEvent> events = TakeAll();
  ASSERT_EQ(std::size(expected), events.size());
  int last = before;
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(expected[i].Kind, events[i].Kind);
    EXPECT_EQ(expected[i].KeyCode, events[i].KeyCode);
    EXPECT_EQ(expected[i].Repeat, events[i].Repeat);
    EXPECT_EQ(0, events[i].Dropped);
    EXPECT_GE(events[i].Time, last);
    EXPECT_LE(events[i].Time, after);
    last = events[i].Time;
  }
  EXPECT_EQ(0, GetNextInputEvent(nullptr));
}

// The queue keeps the newest events; the first one taken after an overflow says how many
// went before it.
TEST_F(InputTest, AFullEventQueueLosesTheOldestAndSaysHowMany) {
  Start();
  TakeAll();
  const int pushed = InputEventQueueSize + 76;
  for (int i = 0; i < pushed; ++i) PushKey(i % 2 == 0 ? SDL_SCANCODE_A : SDL_SCANCODE_S, i % 4 < 2);
  std::vector<InputEvent> events = TakeAll();
  ASSERT_EQ(static_cast<size_t>(InputEventQueueSize), events.size());
  EXPECT_EQ(76, events[0].Dropped);
  for (size_t i = 0; i < events.size(); ++i) {
    int index = static_cast<int>(i) + 76;  // the event's place among those pushed
    ASSERT_EQ(index % 2 == 0 ? KeyA : KeyS, events[i].KeyCode) << i;
    ASSERT_EQ(index % 4 < 2 ? InputEvent_KeyDown : InputEvent_KeyUp, events[i].Kind) << i;
    if (i > 0) {
      ASSERT_EQ(0, events[i].Dropped) << i;
    }
  }
  // Cleared on request and by a restart of the engine.
  PushKey(SDL_SCANCODE_A, true);
  EXPECT_EQ(0, ClearInputEvents());
  EXPECT_TRUE(TakeAll().empty());
  PushKey(SDL_SCANCODE_A, false);
  TerminateEngine();
  Start();
  EXPECT_TRUE(TakeAll().empty());
}

TEST_F(InputTest, KeyNames) {
  const std::pair<int, const char*> named[] = {
      {KeyEscape, "Escape"}, {KeyA, "A"},       {Key0, "0"},           {KeyNumpadEnter, "Numpad Enter"},
      {KeyEnter, "Enter"},   {KeyLeft, "Left"}, {KeyF12, "F12"},       {KeyRightControl, "Right Control"},
      {0, ""},               {84, ""},          {-1, ""},              {256, ""},
  };
  for (const auto& [code, name] : named) EXPECT_STREQ(name, GetKeyName(code)) << code;
  // Every key the keyboard can give has a name of its own.
  std::set<std::string> seen;
  for (int scancode = 0; scancode < SDL_NUM_SCANCODES; ++scancode) {
    int code = SdlScancodeToKeyCode(scancode);
    if (code == 0) continue;
    std::string name = GetKeyName(code);
    EXPECT_FALSE(name.empty()) << "code " << code;
    seen.insert(name);
  }
  std::set<int> codes;
  for (int scancode = 0; scancode < SDL_NUM_SCANCODES; ++scancode)
    if (SdlScancodeToKeyCode(scancode) != 0) codes.insert(SdlScancodeToKeyCode(scancode));
  EXPECT_EQ(codes.size(), seen.size()) << "two codes share a name";
}
