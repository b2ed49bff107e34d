// The match's secret: judging calls and drawing the digits.
#include <gtest/gtest.h>

#include <map>

#include "SecretNumber.h"
#include "Ulmox.h"
#include "UmSystem.h"

namespace {

TEST(SecretNumber, JudgesCalls) {
  struct Case {
    int Secret[3];
    int Call[3];
    int Eat, Bite;
  } cases[] = {
      {{1, 2, 3}, {3, 2, 1}, 1, 2},
      {{1, 2, 3}, {4, 5, 6}, 0, 0},
      {{1, 2, 3}, {1, 2, 3}, 3, 0},
      {{1, 2, 3}, {2, 3, 1}, 0, 3},
      {{0, 9, 5}, {0, 5, 7}, 1, 1},
      {{7, 8, 9}, {9, 0, 0}, 0, 1},
  };
  for (const Case& c : cases) {
    SecretNumber s;
    s.SetDigits(c.Secret[0], c.Secret[1], c.Secret[2]);
    CallResult r = s.JudgeCall(c.Call[0], c.Call[1], c.Call[2]);
    EXPECT_EQ(r.Eat, c.Eat) << c.Call[0] << c.Call[1] << c.Call[2];
    EXPECT_EQ(r.Bite, c.Bite) << c.Call[0] << c.Call[1] << c.Call[2];
    EXPECT_EQ(r.CallCount, 1);
  }
  SecretNumber s;
  s.SetDigits(1, 2, 3);
  s.JudgeCall(4, 5, 6);
  EXPECT_EQ(s.JudgeCall(1, 2, 3).CallCount, 2);
}

TEST(SecretNumber, EveryTripleOfDifferentDigitsComesUp) {
  LoadSystemLibraries();
  std::map<int, int> seen;
  const int draws = 72000;  // 100 per triple on average
  for (int i = 0; i < draws; ++i) {
    SecretNumber s;
    int a = s.Digit(0), b = s.Digit(1), c = s.Digit(2);
    ASSERT_TRUE(a != b && a != c && b != c);
    ASSERT_TRUE(a >= 0 && a <= 9 && b >= 0 && b <= 9 && c >= 0 && c <= 9);
    seen[a * 100 + b * 10 + c] += 1;
  }
  EXPECT_EQ(seen.size(), 720u);  // 10 x 9 x 8, leading 0 included
  // Uniform: no triple far from its expected 100 (chi-square over 719 degrees of freedom
  // stays well below 900 for a fair draw).
  double chi = 0;
  for (const auto& [triple, n] : seen) chi += (n - 100.0) * (n - 100.0) / 100.0;
  EXPECT_LT(chi, 900.0);
}

}  // namespace
