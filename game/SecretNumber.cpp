// ----------------------------------------------------------------------------
// SecretNumber - drawing the secret and judging calls.
// ----------------------------------------------------------------------------
#include "SecretNumber.h"

#include "Ulmox.h"

SecretNumber::SecretNumber() : Digits{0, 0, 0}, Bite(0), Eat(0), CallCount(0) { Draw(); }

// All three digits are drawn again whenever two coincide, so every ordered triple of
// different digits is equally likely (and 0 may lead).
void SecretNumber::Draw() {
  do {
    Digits[0] = RandomUpTo(9);
    Digits[1] = RandomUpTo(9);
    Digits[2] = RandomUpTo(9);
  } while (Digits[0] == Digits[1] || Digits[0] == Digits[2] || Digits[1] == Digits[2]);
}

void SecretNumber::SetDigits(int s0, int s1, int s2) {
  Digits[0] = s0;
  Digits[1] = s1;
  Digits[2] = s2;
  Bite = Eat = CallCount = 0;
}

CallResult SecretNumber::JudgeCall(int d0, int d1, int d2) {
  const int call[3] = {d0, d1, d2};
  CallCount += 1;
  Eat = 0;
  Bite = 0;
  // Every shared digit is a bite first; the ones in place then move to eat.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      if (Digits[i] == call[j]) Bite += 1;
  for (int i = 0; i < 3; ++i) {
    if (call[i] == Digits[i]) {
      Eat += 1;
      Bite -= 1;
    }
  }
  return CallResult{Bite, Eat, CallCount};
}
