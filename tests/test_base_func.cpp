// Characters, strings, numbers, random numbers, threads and locks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "UmBaseFunc.h"

namespace {

// Checks text, number, random-number, thread and lock functions, mostly by running tables of fixed
// inputs against expected results. The engine charset is shared process-wide state: string
// functions without a charset argument read it, so tests that depend on it hold a CharsetScope,
// which puts the old number back even when an ASSERT leaves the test early. Random draws are
// compared with the standard library's generator, loaded by ReferenceGenerator with a state
// computed from the same seed. The engine-thread tests talk to their threads through static
// atomics, which lambdas without captures can reach, and rely on closing a thread to wait for its
// end.
struct CharsetScope {
  explicit CharsetScope(int charset) : Saved(GetEngineCharset()) { SetEngineCharset(charset); }
  ~CharsetScope() { SetEngineCharset(Saved); }
  int Saved;
};

}  // namespace

// ---------------------------------------------------------------- Character sets

TEST(Charset, LeadBytesPerCharset) {
  // The rows sit on the edges of the ranges. Charset 1 has two lead ranges, 0x81 to 0x9F and 0xE0
  // to 0xFC, so 0x80, 0xA0, 0xDF and 0xFD must fail. Charsets 2 to 4 take lead bytes from 0x80 up.
  // Numbers 0 and 7 give the same answers here as charset 1.
  struct Case {
    int Charset;
    unsigned char Byte;
    int Lead;
  } cases[] = {
      {1, 0x81, 1}, {1, 0x9F, 1}, {1, 0xE0, 1}, {1, 0xFC, 1}, {1, 0x80, 0}, {1, 0xA0, 0},
      {1, 0xDF, 0}, {1, 0xFD, 0}, {1, 0x41, 0}, {0, 0x81, 1}, {7, 0xA0, 0}, {2, 0x80, 1},
      {2, 0xFF, 1}, {2, 0x7F, 0}, {3, 0xA0, 1}, {4, 0xDF, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsDoubleByteLead(c.Byte, c.Charset), c.Lead) << "charset " << c.Charset << " byte " << int(c.Byte);
}

TEST(Charset, SetterFollowsTheTable) {
  CharsetScope scope(1);
  struct Case {
    int Number, Charset, CodePage;
  } cases[] = {{1, 1, 932}, {2, 2, 949}, {3, 3, 950}, {4, 4, 936}, {5, 5, 65001}, {0, 0, 0}, {6, 0, 0}, {-1, 0, 0}};
  for (const Case& c : cases) {
    SetEngineCharset(c.Number);
    EXPECT_EQ(GetEngineCharset(), c.Charset);
    EXPECT_EQ(GetEngineCodePage(), c.CodePage);
  }
  SetEngineCharset(0);
  ChooseEngineCharsetFromCodePage(437);
  EXPECT_EQ(GetEngineCharset(), 1);
  EXPECT_EQ(GetEngineCodePage(), 0);
  SetEngineCharset(0);
  ChooseEngineCharsetFromCodePage(949);
  EXPECT_EQ(GetEngineCharset(), 2);
  ChooseEngineCharsetFromCodePage(932);  // already chosen: unchanged
  EXPECT_EQ(GetEngineCharset(), 2);
}

TEST(Charset, ClassifyCharAtWalksFromTheStart) {
  // The answers are 1 for a lead byte, 2 for a second byte, 0 for a single byte and -1 for a
  // position at the terminator, past it or below zero. A byte's role depends on what precedes it,
  // so the function cannot judge the byte at the position alone.
  const char text[] = "\x82\xA0\x41";
  EXPECT_EQ(ClassifyCharAt(text, 0, 1), 1);
  EXPECT_EQ(ClassifyCharAt(text, 1, 1), 2);
  EXPECT_EQ(ClassifyCharAt(text, 2, 1), 0);
  EXPECT_EQ(ClassifyCharAt(text, 3, 1), -1);
  EXPECT_EQ(ClassifyCharAt(text, 9, 1), -1);
  EXPECT_EQ(ClassifyCharAt(text, -1, 1), -1);
  // 0x41 0x82 0x41: the 0x41 after a lead byte is a second byte.
  EXPECT_EQ(ClassifyCharAt("\x41\x82\x41", 2, 1), 2);
  // A lead byte right before the terminator stands alone.
  EXPECT_EQ(ClassifyCharAt("\x41\x82", 1, 1), 0);
}

TEST(Charset, Utf8DecodingReplacesEveryBrokenSequence) {
  // Each case: bytes, then the code points and lengths decoding them one after another gives.
  struct Step {
    uint32_t CodePoint;
    int Length;
  };
  struct Case {
    const char* Bytes;
    size_t Size;
    std::vector<Step> Steps;
  } cases[] = {
      {"A", 1, {{0x41, 1}}},
      {"\xC3\xA9", 2, {{0xE9, 2}}},
      {"\xE3\x81\x82", 3, {{0x3042, 3}}},
      {"\xF0\xA0\xAE\xB7", 4, {{0x20BB7, 4}}},           // beyond the BMP
      {"\xEF\xBF\xBD", 3, {{0xFFFD, 3}}},                 // a real replacement character
      {"\xE3\x81", 2, {{0xFFFD, 2}}},                      // cut at the end: the start is one
      {"\xE3\x81\x41", 3, {{0xFFFD, 2}, {0x41, 1}}},       // cut by another character
      {"\xC0\x80", 2, {{0xFFFD, 1}, {0xFFFD, 1}}},          // overlong NUL
      {"\xE0\x80\xAF", 3, {{0xFFFD, 1}, {0xFFFD, 1}, {0xFFFD, 1}}},  // overlong '/'
      {"\xED\xA0\x80", 3, {{0xFFFD, 1}, {0xFFFD, 1}, {0xFFFD, 1}}},  // a surrogate
      {"\xF4\x90\x80\x80", 4, {{0xFFFD, 1}, {0xFFFD, 1}, {0xFFFD, 1}, {0xFFFD, 1}}},  // past U+10FFFF
      {"\x80\xFF", 2, {{0xFFFD, 1}, {0xFFFD, 1}}},          // stray continuation, never a lead
  };
  for (const Case& c : cases) {
    size_t at = 0;
    for (const Step& want : c.Steps) {
      uint32_t codePoint = 0;
      int length = DecodeUtf8(c.Bytes + at, c.Size - at, &codePoint);
      EXPECT_EQ(codePoint, want.CodePoint) << "at " << at << " of " << testing::PrintToString(std::string(c.Bytes, c.Size));
      EXPECT_EQ(length, want.Length) << "at " << at;
      at += static_cast<size_t>(length);
    }
    EXPECT_EQ(at, c.Size);
  }
  uint32_t codePoint = 0;
  EXPECT_EQ(DecodeUtf8("\xE3\x81\x82", 0, &codePoint), 0);  // nothing left to read
}

TEST(Charset, Utf8CharactersAreNeverCut) {
  // "aあ𠮷" followed by a cut sequence.
  const char text[] = "a\xE3\x81\x82\xF0\xA0\xAE\xB7\xE3\x81";
  int lengths[] = {1, 3, 4, 2};
  int at = 0;
  for (int length : lengths) {
    EXPECT_EQ(CharLengthAt(text + at, EngineCharset_Utf8), length) << at;
    at += length;
  }
  EXPECT_EQ(CharLengthAt(text + at, EngineCharset_Utf8), 0);
  EXPECT_EQ(ClassifyCharAt(text, 0, EngineCharset_Utf8), 0);
  EXPECT_EQ(ClassifyCharAt(text, 1, EngineCharset_Utf8), 1);
  EXPECT_EQ(ClassifyCharAt(text, 3, EngineCharset_Utf8), 2);
  EXPECT_EQ(ClassifyCharAt(text, 4, EngineCharset_Utf8), 1);
  EXPECT_EQ(ClassifyCharAt(text, 7, EngineCharset_Utf8), 2);
  EXPECT_EQ(ClassifyCharAt(text, 8, EngineCharset_Utf8), 1);
  EXPECT_EQ(ClassifyCharAt(text, 9, EngineCharset_Utf8), 2);
  EXPECT_EQ(ClassifyCharAt(text, 10, EngineCharset_Utf8), -1);
  EXPECT_EQ(IsDoubleByteLead(0xE3, EngineCharset_Utf8), 0);
  // Cutting a longer text: never inside a character, whichever the charset.
  struct Cut {
    const char* Text;
    size_t Limit;
    int Charset;
    size_t At;
  } cuts[] = {
      {text, 3, EngineCharset_Utf8, 1},   {text, 4, EngineCharset_Utf8, 4},   {text, 7, EngineCharset_Utf8, 4},
      {text, 8, EngineCharset_Utf8, 8},   {text, 10, EngineCharset_Utf8, 8},  {"\xEF\xBF\xBD", 3, EngineCharset_Utf8, 3},
      {"a\x82\xA0", 2, EngineCharset_ShiftJis, 1}, {"a\x82\xA0", 3, EngineCharset_ShiftJis, 3},
  };
  for (const Cut& c : cuts) EXPECT_EQ(CharBoundaryBefore(c.Text, c.Limit, c.Charset), c.At) << c.Limit;
  // The string helpers step over whole UTF-8 characters too.
  CharsetScope scope(EngineCharset_Utf8);
  char lower[] = "a\xC3\xA9z";
  EXPECT_STREQ(StrToUpper(lower), "A\xC3\xA9Z");
  const char path[] = "\xE3\x81\x82/";
  EXPECT_EQ(StrFindChar(path, '/'), path + 3);
  EXPECT_EQ(StrFindChar(path, 0x81), nullptr);  // a byte inside a character is not one
}

// ---------------------------------------------------------------- Wildcards

TEST(Wildcard, OneMatcherForEngineTextAndNamesOnDisk) {
  // "\x83\x5C" is one Shift-JIS character whose second byte is a backslash; "\xE3\x81\x82" is
  // one UTF-8 character.
  struct Case {
    const char* Pattern;
    const char* Name;
    // The charset decides how bytes group into characters. E3 81 82 is one character in UTF-8, but
    // under charset 1 E3 takes 81 as its second byte and 82 stands alone before the terminator, so
    // "?" no longer covers the name.
    int Charset;
    int CaseBlind;
    int Match;
  } cases[] = {
      {"*", "", 1, 0, 1},
      {"*.TXT", "A.TXT", 1, 0, 1},
      {"*.TXT", "A.TXT.BAK", 1, 0, 0},
      {"A?C", "ABC", 1, 0, 1},
      {"A?C", "AC", 1, 0, 0},
      {"A*B*C", "AXXBYYBZC", 1, 0, 1},
      {"**A", "BA", 1, 0, 1},
      {"", "", 1, 0, 1},
      {"", "A", 1, 0, 0},
      {"abc", "ABC", 1, 0, 0},  // archive names: exact
      {"abc", "ABC", WildcardCharsetUtf8, 1, 1},  // names on disk: regardless of case
      {"?", "\x83\x5C", 1, 0, 1},  // a double-byte character is one
      {"??", "\x83\x5C", 1, 0, 0},
      {"*\x5C", "\x83\x5C", 1, 0, 0},  // a trail byte is not a character of its own
      {"?", "\x83\x5C", EngineCharset_Hangul, 0, 1},
      {"\x83\x61", "\x83\x41", 1, 1, 0},  // case-blindness never touches a double-byte character
      {"?", "\xE3\x81\x82", WildcardCharsetUtf8, 1, 1},
      {"??", "\xE3\x81\x82", WildcardCharsetUtf8, 1, 0},
      {"*\x82", "\xE3\x81\x82", WildcardCharsetUtf8, 1, 0},
      {"?", "\xE3\x81\x82", 1, 0, 0},  // the same bytes as Shift-JIS are two characters
      {"A*.png", "a\xE3\x81\x82.PNG", WildcardCharsetUtf8, 1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WildcardMatch(c.Pattern, c.Name, c.Charset, c.CaseBlind), c.Match)
        << "'" << c.Pattern << "' against '" << c.Name << "' charset " << c.Charset << " case-blind " << c.CaseBlind;
  }
}

// ---------------------------------------------------------------- Strings

TEST(Strings, FindCharSkipsDoubleByteCharacters) {
  // The find functions take no charset argument. 0x95 counts as a lead byte because the engine
  // charset is 1 here; otherwise the backslash at index 1 could be found first.
  CharsetScope scope(1);
  const char text[] = "\x95\x5C\x5C";  // a character whose second byte is a backslash, then a backslash
  EXPECT_EQ(StrFindChar(text, '\\'), text + 2);
  EXPECT_EQ(StrFindLastChar(text, '\\'), text + 2);
  EXPECT_EQ(StrFindChar("", 'a'), nullptr);
  EXPECT_EQ(StrFindChar("abc", 'x'), nullptr);
  const char path[] = "a\\b\\c";
  EXPECT_EQ(StrFindLastChar(path, '\\'), path + 3);
}

TEST(Strings, ToUpperLeavesDoubleByteCharactersAlone) {
  CharsetScope scope(1);
  char text[] = "ab\x82\x61z";  // 0x82 0x61 is one character; its 0x61 must stay
  StrToUpper(text);
  EXPECT_STREQ(text, "AB\x82\x61Z");
}

// The result is inverted against the name: 0 means equal and 1 means different, so a bare if on it
// is true for different strings. As "b" against "a" also gives 1, it cannot serve as a sort order.
TEST(Strings, ComparisonsAnswerZeroForEqual) {
  EXPECT_EQ(StrEqual("abc", "abc"), 0);
  EXPECT_EQ(StrEqual("abc", "abd"), 1);
  EXPECT_EQ(StrEqual("b", "a"), 1);  // no ordering
  EXPECT_EQ(StrEqualNoCase("Sound/Menu.OGG", "SOUND/menu.ogg"), 0);
  EXPECT_EQ(StrEqualNoCase("abc", "abcd"), 1);
  EXPECT_EQ(StrEqualN("AB", "AC", 1), 0);
  EXPECT_EQ(StrEqualN("AB", "AC", 2), 1);
  // Exactly n bytes, past a terminator.
  EXPECT_EQ(StrEqualN("A\0B", "A\0C", 3), 1);
  EXPECT_EQ(MemEqual("xyz", "xyz", 3), 0);
}

TEST(Strings, CopyNStopsAndTerminates) {
  char buffer[8];
  // Filling with 'z' makes a missing terminator visible as trailing letters. The count excludes
  // the terminator, so copying 3 bytes needs room for 4, and a zero or negative count still writes
  // an empty string.
  memset(buffer, 'z', sizeof(buffer));
  StrCopyN(buffer, "abcdef", 3);
  EXPECT_STREQ(buffer, "abc");
  StrCopyN(buffer, "ab", 5);
  EXPECT_STREQ(buffer, "ab");
  StrCopyN(buffer, "abc", 0);
  EXPECT_STREQ(buffer, "");
  StrCopyN(buffer, "abc", -4);
  EXPECT_STREQ(buffer, "");
}

TEST(Strings, WideTwinsStepOverSurrogatePairs) {
  // A surrogate pair whose low half equals the searched unit is not a match.
  const char16_t text[] = {0xD83D, 0x005C, 0x005C, 0};
  // 0x005C is not a real low surrogate, so this also shows that the unit after a high surrogate is
  // stepped over without a check of its value.
  EXPECT_EQ(StrFindCharW(text, 0x5C), text + 2);
  EXPECT_EQ(StrEqualW(u"abc", u"abc"), 0);
  EXPECT_EQ(StrEqualNoCaseW(u"abc", u"ABC"), 0);
  char16_t upper[] = u"a1z";
  StrToUpperW(upper);
  EXPECT_EQ(StrEqualW(upper, u"A1Z"), 0);
  EXPECT_EQ(StrLengthW(u"abcd"), 4);
}

TEST(Strings, ParseInt) {
  // Parsing skips ahead to the first digit or minus and stops at the next non-digit. In "a-b5" the
  // minus starts the number and 'b' ends it, giving 0. Text with neither gives -1, which a caller
  // cannot tell from a real -1 or from 4294967295, which wraps at 32 bits.
  struct Case {
    const char* Text;
    int Value;
  } cases[] = {
      {"x-12y", -12}, {"abc", -1}, {"-", 0}, {"", -1}, {"42", 42}, {"  7 8", 7},
      {"a-b5", 0},   {"2147483647", 2147483647}, {"4294967295", -1}, {"4294967296", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseInt(c.Text), c.Value) << c.Text;
}

TEST(Strings, ParseFloat) {
  // Unlike ParseInt, the whole text must be a number: a leading space or plus, a second point or
  // exponent, or a trailing letter gives 0.0, the same answer as a genuine zero.
  struct Case {
    const char* Text;
    double Value;
  } cases[] = {
      {"1.5", 1.5}, {"-2.25", -2.25}, {"3e2", 300.0}, {"1.5E-1", 0.15}, {"7", 7.0},
      {"1.2.3", 0.0}, {"1e2e3", 0.0}, {"12a", 0.0}, {"+1", 0.0}, {"--1", 0.0}, {" 1", 0.0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(ParseFloat(c.Text), c.Value) << c.Text;
  // The length limit lies between these two: 127 digits still parse, 128 give 0.0.
  std::string longDigits(128, '1');
  EXPECT_DOUBLE_EQ(ParseFloat(longDigits.c_str()), 0.0);
  EXPECT_GT(ParseFloat(std::string(127, '1').c_str()), 1e100);
}

TEST(Strings, IntToText) {
  struct Case {
    int Value, Radix;
    const char* Text;
  } cases[] = {
      {-255, 16, "-ff"}, {0, 10, "0"}, {255, 2, "11111111"}, {-2147483647 - 1, 10, "-2147483648"},
      {35, 36, "z"},     {-7, 8, "-7"},
  };
  // The longest text an int can need is 32 binary digits, a sign and the terminator, 34 bytes in
  // all. Negative values are a minus and the magnitude in the radix, not two's complement.
  char buffer[40];
  for (const Case& c : cases) EXPECT_STREQ(IntToText(c.Value, buffer, c.Radix), c.Text);
}

TEST(Strings, CodePageRoundTrip) {
  const char16_t title[] = u"ケルバス ok";
  char sjis[64];
  ASSERT_GT(ConvertWideToMultiByte(932, title, sjis, sizeof(sjis)), 0);
  EXPECT_STREQ(sjis, "ケルバス ok");  // this literal is Shift-JIS in the binary
  char16_t back[64];
  ASSERT_GT(ConvertMultiByteToWide(932, sjis, back, 64), 0);
  EXPECT_EQ(StrEqualW(back, title), 0);
  // Output that does not fit is cut at a character boundary and terminated.
  char small[4];
  // Three bytes are usable here. The first character takes two and the second would need two more,
  // so one byte stays unused and the text ends after 2.
  ConvertWideToMultiByte(932, u"ケルバス", small, sizeof(small));
  EXPECT_EQ(strlen(small), 2u);
  EXPECT_EQ(ConvertWideToMultiByte(12345, u"x", sjis, sizeof(sjis)), -1);
}

// ---------------------------------------------------------------- Numbers

TEST(Numbers, WideProductsAndQuotients) {
  UInt128 p = Mul64To128(0xFFFFFFFFFFFFFFFFull, 1000000u);
  // (2^64 - 1) * 1000000 is 1000000 * 2^64 - 1000000, hence 999999 in the high half and 2^64 -
  // 1000000 in the low half.
  EXPECT_EQ(p.High, 999999u);
  EXPECT_EQ(p.Low, 0xFFFFFFFFFFF0BDC0ull);
  EXPECT_EQ(Div128By64(p, 1000000u), 0xFFFFFFFFFFFFFFFFull);
  // The product, about 1.2e20, exceeds 64 bits although the quotient fits, which is why the
  // intermediate is 128 bits wide.
  EXPECT_EQ(Div128By64(Mul64To128(123456789012345ull, 1000000u), 3579545u), 34489520040213ull);
  EXPECT_EQ(Div128By64(UInt128{5, 1}, 1), UINT64_MAX);  // quotient would overflow
  EXPECT_EQ(Div128By64(UInt128{5, 0}, 0), UINT64_MAX);
}

TEST(Numbers, TruncationTowardZero) {
  EXPECT_EQ(FloatToIntTrunc(2.9f), 2);
  EXPECT_EQ(FloatToIntTrunc(-2.9f), -2);
  EXPECT_EQ(DoubleToIntTrunc(-0.5), 0);
  // Out-of-range values clamp to the int limits and NaN becomes 0; a plain cast would be undefined
  // behaviour for these inputs.
  EXPECT_EQ(DoubleToIntTrunc(1e20), 2147483647);
  EXPECT_EQ(DoubleToIntTrunc(-1e20), -2147483647 - 1);
  EXPECT_EQ(DoubleToIntTrunc(std::nan("")), 0);
  EXPECT_EQ(DoubleToInt64Trunc(-12345678901.7), -12345678901ll);
}

TEST(Numbers, ClipRect) {
  ClipRectangle clip{0, 0, 640, 480};
  ClipRectangle inside{10, 10, 20, 20};
  EXPECT_EQ(ClipRectToRect(&inside, &clip), 1);
  EXPECT_EQ(inside.Right, 20);
  ClipRectangle across{-5, 470, 10, 500};
  EXPECT_EQ(ClipRectToRect(&across, &clip), 1);
  EXPECT_EQ(across.Left, 0);
  EXPECT_EQ(across.Bottom, 480);
  ClipRectangle outside{700, 0, 800, 10};
  EXPECT_EQ(ClipRectToRect(&outside, &clip), 0);
}

// ---------------------------------------------------------------- Random numbers

// The 1998 seeding, written out from the published description, feeding the standard
// library's generator: its output must match ours word for word.
static std::mt19937 ReferenceGenerator(uint32_t seed) {
  std::ostringstream state;
  uint32_t x = seed;
  // Each state word takes two steps of the multiplier sequence: its upper half is the top of the
  // first value, its lower half the top of the second. For seed 1 the values are 1 and 69070
  // (0x10DCE), so the first word is 0x00000001.
  for (int i = 0; i < 624; ++i) {
    uint32_t high = x & 0xFFFF0000u;
    x = 69069u * x + 1u;
    state << (high | ((x & 0xFFFF0000u) >> 16)) << ' ';
    x = 69069u * x + 1u;
  }
  state << 624;  // position: the next draw regenerates the whole state first
  std::mt19937 generator;
  std::istringstream in(state.str());
  in >> generator;
  return generator;
}

TEST(Random, MatchesTheReferenceSequence) {
  for (uint32_t seed : {4357u, 1u, 0xDEADBEEFu}) {
    std::mt19937 reference = ReferenceGenerator(seed);
    SeedRandom(static_cast<int>(seed));
    // 2000 draws pass three full batches of 624 words, so regeneration of the state is compared
    // too.
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(RandomNext32(), reference()) << "seed " << seed << " draw " << i;
  }
}

TEST(Random, FirstDrawForSeed4357AndItsScaling) {
  std::mt19937 reference = ReferenceGenerator(4357);
  uint32_t r = reference();
  EXPECT_EQ(r, 2867219139u);  // 0.66757648 as a fraction of 2^32: the published first output
  // Scaled to 0..9: 0.66757648 of ten is 6.68, taken down to 6.
  SeedRandom(4357);
  EXPECT_EQ(RandomUpTo(9), 6);
}

TEST(Random, RandomUpToStaysInRange) {
  SeedRandom(99);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(RandomUpTo(0), 0);
  for (int max : {1, 9, 999, 2147483646}) {
    for (int i = 0; i < 2000; ++i) {
      int v = RandomUpTo(max);
      ASSERT_GE(v, 0);
      ASSERT_LE(v, max);
    }
  }
  EXPECT_EQ(RandomUpTo(-1), 0);
  // Every value of a small range turns up.
  std::vector<int> seen(10, 0);
  // The average is 100 hits per value, so 50 is a loose bound, and the fixed seed keeps the
  // outcome repeatable.
  for (int i = 0; i < 1000; ++i) ++seen[RandomUpTo(9)];
  for (int count : seen) EXPECT_GT(count, 50);
}

// ---------------------------------------------------------------- Threads and locks

TEST(Threads, CreatedSuspendedAndRunOnlyWhenResumed) {
  static std::atomic<int> runs;
  runs = 0;
  EngineThread thread;
  struct Arg {
    int Value;
  } arg{5};
  ASSERT_EQ(CreateEngineThread(&thread, [](EngineThread* self, void* a) { runs += static_cast<Arg*>(a)->Value; }, &arg), 0);
  EXPECT_NE(GetEngineThreadId(&thread), 0u);
  // This wait gives a thread that wrongly started at creation time to show itself in runs.
  SleepMs(20);
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(ResumeEngineThread(&thread), 1);
  EXPECT_EQ(CloseEngineThread(&thread), 0);
  EXPECT_EQ(runs.load(), 5);
}

TEST(Threads, SuspendAndResumeFromOutside) {
  static std::atomic<int> stage;
  stage = 0;
  EngineThread thread;
  ASSERT_EQ(CreateEngineThread(&thread, [](EngineThread*, void*) {
    stage = 1;
    SuspendCurrentThread();
    stage = 2;
  }, nullptr), 0);
  SetEngineThreadPriority(&thread, EngineThreadPriority_Lowest);
  ResumeEngineThread(&thread);
  while (stage.load() != 1) SleepMs(0);
  // Wait until it is really waiting: a resume then answers 1.
  int resumed = 0;
  // The thread sets stage before it suspends itself, so a resume can come too early. Such a call
  // does not answer 1 and is tried again, up to 1000 times.
  for (int i = 0; i < 1000 && resumed == 0; ++i) {
    SleepMs(1);
    if (stage.load() == 1) resumed = ResumeEngineThread(&thread);
  }
  EXPECT_EQ(resumed, 1);
  CloseEngineThread(&thread);
  EXPECT_EQ(stage.load(), 2);
}

TEST(Threads, ClosingANeverResumedThreadDoesNotRunIt) {
  static std::atomic<int> runs;
  runs = 0;
  EngineThread thread;
  ASSERT_EQ(CreateEngineThread(&thread, [](EngineThread*, void*) { ++runs; }, nullptr), 0);
  EXPECT_EQ(CloseEngineThread(&thread), 0);
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(ResumeEngineThread(&thread), 1);  // no thread any more
}

TEST(Locks, TracedLockIsReentrantAndExclusive) {
  static TracedLock lock;
  TracedLockInit(&lock);
  TracedLockEnter(&lock, "test.cpp", 1);
  TracedLockEnter(&lock, "test.cpp", 2);  // re-entry on the owning thread
  EXPECT_EQ(lock.HolderLine, 2);
  EXPECT_STREQ(lock.HolderPath, "test.cpp");
  std::atomic<int> entered{0};
  std::thread other([&] {
    TracedLockEnter(&lock, "other.cpp", 3);
    entered = 1;
    TracedLockLeave(&lock);
  });
  SleepMs(20);
  EXPECT_EQ(entered.load(), 0);
  // Two entries need two leaves; after this one the other thread must still be blocked.
  TracedLockLeave(&lock);
  SleepMs(5);
  EXPECT_EQ(entered.load(), 0);  // still held once
  TracedLockLeave(&lock);
  other.join();
  EXPECT_EQ(entered.load(), 1);

  // Many threads adding under the lock lose no update.
  long counter = 0;
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        UM_LOCK(&lock);
        // The counter is a plain long, so its total is right only if the lock keeps the increments
        // apart.
        ++counter;
        UM_UNLOCK(&lock);
      }
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(counter, 40000);
  // The recorded path is cut to 255 characters.
  std::string longPath(400, 'p');
  TracedLockEnter(&lock, longPath.c_str(), 9);
  EXPECT_EQ(strlen(lock.HolderPath), 255u);
  TracedLockLeave(&lock);
}
