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
    {SDL_SCANCODE_W, {17}},       {SDL_SCANCODE_S, {31}},          {SDL_SCANCODE_RETURN, {28, 156}},
    {SDL_SCANCODE_ESCAPE, {1}},   {SDL_SCANCODE_BACKSPACE, {14}},  {SDL_SCANCODE_A, {30}},
    {SDL_SCANCODE_D, {32}},       {SDL_SCANCODE_F, {33}},          {SDL_SCANCODE_KP_ENTER, {28, 156}},
    {SDL_SCANCODE_UP, {200}},     {SDL_SCANCODE_RCTRL, {157}},     {SDL_SCANCODE_DELETE, {211}},
    {SDL_SCANCODE_F12, {88}},     {SDL_SCANCODE_KP_0, {82}},
    {SDL_SCANCODE_APOSTROPHE, {146}},      // :
    {SDL_SCANCODE_LEFTBRACKET, {145}},     // @
    {SDL_SCANCODE_EQUALS, {144}},          // ^
    {SDL_SCANCODE_INTERNATIONAL1, {43}},   // backslash and underscore
    {SDL_SCANCODE_RIGHTBRACKET, {26}},     // [
    {SDL_SCANCODE_BACKSLASH, {27}},        // ]
    {SDL_SCANCODE_SEMICOLON, {39}},        // ;
    {SDL_SCANCODE_INTERNATIONAL3, {125}},  // yen
    {SDL_SCANCODE_MINUS, {12}},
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
  EXPECT_EQ((std::vector<int>{17, 31}), DownCodes(states));
}

TEST_F(InputTest, StateIsRefreshedAtMostOncePerMillisecond) {
  Start();
  unsigned char states[256];
  NextMillisecond();
  int first = GetMillisecondCount();
  ReadAllKeyStates(states);
  PushKey(SDL_SCANCODE_A, true);
  ReadAllKeyStates(states);
  // Both reads in one millisecond: the second neither pumped nor refreshed.
  if (GetMillisecondCount() == first) EXPECT_EQ(0, states[30]);
  NextMillisecond();
  ReadAllKeyStates(states);
  EXPECT_EQ(1, states[30]);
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
  EXPECT_EQ(1, IsKeyDown(32));
  TerminateEngine();
  Start();
  NextMillisecond();
  EXPECT_EQ(0, IsKeyDown(32));
}
