// ----------------------------------------------------------------------------
// Game - one match: edit a three-digit call, judge it, until three EATs.
// ----------------------------------------------------------------------------
#pragma once

#include "SecretNumber.h"
#include "Task.h"

enum MatchState {
  MatchState_Input = 0,
  MatchState_Clear = 1,
  MatchState_Result = 2,
};

class Game : public Task {
 public:
  explicit Game(SceneMgr* owner);
  ~Game() override;
  int Update() override;
  void Draw() override;

  int State() const { return CurrentState; }
  int Cursor() const { return CursorColumn; }
  int CallDigit(int i) const { return Call[i]; }
  const CallResult& LastResult() const { return Result; }
  SecretNumber& Secret() { return Number; }
  // Frames any match has spent cleared in this run.
  static int ClearCounter();

 private:
  int Music;
  int ExitSound;
  int ClearSound;
  int DigitFont;
  int TextFont;
  int CurrentState;
  int CursorColumn;
  SecretNumber Number;
  int Call[3];
  CallResult Result;
};
