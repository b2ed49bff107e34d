// The keyboard: key events reach the 256-byte state in the engine's key codes.
#include <gtest/gtest.h>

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
