// ----------------------------------------------------------------------------
// SecretNumber - the match's hidden number: three different digits, and the judgement of a
// call against them (EAT: right digit in the right place; BITE: right digit elsewhere).
// ----------------------------------------------------------------------------
#pragma once

struct CallResult {
  int Bite;
  int Eat;
  int CallCount;
};

class SecretNumber {
 public:
  // Draws a new secret.
  SecretNumber();
  // Judges a call (leftmost digit first) and counts it.
  CallResult JudgeCall(int d0, int d1, int d2);
  int Digit(int position) const { return Digits[position]; }
  // For tests and replays: a known secret.
  void SetDigits(int s0, int s1, int s2);

 private:
  void Draw();
  int Digits[3];
  int Bite;
  int Eat;
  int CallCount;
};
