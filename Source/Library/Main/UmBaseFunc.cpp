// ----------------------------------------------------------------------------
// UmBaseFunc - characters, strings, numbers, random numbers, threads and locks.
// Depends on: the platform thread, clock and charset layers.
// ----------------------------------------------------------------------------
#include "UmBaseFunc.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "PlatformCharset.h"
#include "PlatformThread.h"

// ---------------------------------------------------------------- State
namespace {

// Text in one of five multi-byte charsets, integers, a Mersenne Twister, re-entrant locks and
// platform threads are handled by small free functions here. The charset and the generator share
// one state object, Base. The single-byte string searches step through text with CharLengthAt and
// the charset in Base, so choosing a charset changes what they find. Random draws are read from a
// table of ready outputs that is refilled when it runs out. Lock and thread functions keep their
// state in structs the caller owns, and those structs must outlive their use.
constexpr int MtN = 624;
constexpr int MtM = 397;
constexpr uint32_t MtMatrixA = 0x9908B0DFu;
constexpr uint32_t MtUpperMask = 0x80000000u;
constexpr uint32_t MtLowerMask = 0x7FFFFFFFu;

// State holds the raw generator words and Output their tempered form. They are kept apart because
// the next twist must start from the untempered words.
struct RandomState {
  uint32_t State[MtN];
  uint32_t Output[MtN];  // the next 624 tempered outputs
  // Starting at the end of the table sends the first draw into the refill branch, where Seeded
  // decides between default seeding and a plain refill.
  int Index = MtN;
  int Seeded = 0;
};

// Charset 0 means that none has been chosen yet, and CodePage 0 that none is known.
// ConvertUtf8ToEngineText falls back to 932 for the latter.
struct BaseFuncState {
  int Charset = 0;
  int CodePage = 0;
  RandomState Random;
};

BaseFuncState Base;

}  // namespace

// ---------------------------------------------------------------- Character sets

// Lead-byte test of the given character set (Shift-JIS for anything outside 2-5).
int IsDoubleByteLead(unsigned char byte, int charset) {
  if (charset == EngineCharset_Utf8) return 0;
  // These charsets take any byte from 0x80 up as a lead, without checking that the pair it starts
  // is assigned.
  if (charset >= EngineCharset_Hangul && charset <= EngineCharset_Gb2312) return byte >= 0x80 ? 1 : 0;
  // One comparison covers both Shift-JIS lead ranges, 0x81-0x9F and 0xE0-0xFC. The XOR makes them
  // adjacent and the addition wraps them down to 0: 0x81 gives 0x00, 0x9F gives 0x1E, 0xE0 gives
  // 0x1F and 0xFC gives 0x3B. The cast is needed because the sum is an int and would not wrap by
  // itself.
  return static_cast<unsigned char>((byte ^ 0x20) + 0x5F) < 0x3C ? 1 : 0;
}

// The code point is set to the replacement character first and overwritten only after the whole
// sequence has passed, so each early return reports a broken sequence without further work.
int DecodeUtf8(const char* text, size_t left, uint32_t* codePoint) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  *codePoint = ReplacementCharacter;
  if (left == 0) return 0;
  unsigned char lead = p[0];
  if (lead < 0x80) {
    *codePoint = lead;
    return 1;
  }
  // The second byte's range depends on the lead: that is what rules out overlong forms,
  // surrogates and code points beyond U+10FFFF (the well-formed table of Unicode 3.9).
  int length;
  uint32_t value;
  unsigned char low = 0x80, high = 0xBF;
  // Leads 0xC0 and 0xC1 could only begin overlong two-byte forms, so they drop to the last branch
  // together with stray continuation bytes and 0xF5-0xFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0Fu;
    // E0 80 80 would spell a code point that fits fewer bytes; requiring 0xA0 refuses it. The next
    // line stops ED A0 xx, which would be a surrogate.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  for (int i = 1; i < length; ++i) {
    if (static_cast<size_t>(i) >= left) return i;
    unsigned char c = p[i];
    // The offending byte is not counted, so the next call starts on it. E3 81 41 returns 2 and the
    // letter 0x41 survives.
    if (c < low || c > high) return i;
    // Only the second byte has a narrowed range; from the third on the full continuation range
    // applies again.
    low = 0x80;
    high = 0xBF;
    // Six payload bits are added per byte. For E3 81 82 the value goes 0x3, 0xC1, 0x3042.
    value = value << 6 | (c & 0x3Fu);
  }
  *codePoint = value;
  return length;
}

// The result is 0 only at the terminator, which the loops built on this function use as their end
// test.
int CharLengthAt(const char* text, int charset) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  if (p[0] == 0) return 0;
  if (charset == EngineCharset_Utf8) {
    if (p[0] < 0x80) return 1;
    // A sequence is at most four bytes: look no further than that, nor past the terminator.
    size_t left = 1;
    while (left < 4 && p[left] != 0) ++left;
    uint32_t unused;
    return DecodeUtf8(text, left, &unused);
  }
  // The test of the second byte keeps a lead byte at the very end from pulling the terminator into
  // the character.
  return IsDoubleByteLead(p[0], charset) && p[1] != 0 ? 2 : 1;
}

// The walk starts at the beginning of the text because a byte near the limit cannot be classified
// alone: in double-byte charsets a second byte may have the value of a lead or an ASCII letter.
// Bytes at or after limit are not read.
size_t CharBoundaryBefore(const char* text, size_t limit, int charset) {
  size_t at = 0;
  while (at < limit) {
    size_t step;
    if (charset == EngineCharset_Utf8) {
      uint32_t codePoint;
      step = static_cast<size_t>(DecodeUtf8(text + at, limit - at, &codePoint));
      // A sequence that runs into the limit shorter than its lead byte says was cut there.
      unsigned char lead = static_cast<unsigned char>(text[at]);
      size_t whole = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 1;
      // With E3 81 82 and a limit of 2 the decoder accepts two bytes, but the lead promises three,
      // so the cut falls before E3. The same short sequence in the middle of the text is simply
      // stepped over as broken.
      if (at + step == limit && step < whole) break;
    } else {
      step = IsDoubleByteLead(static_cast<unsigned char>(text[at]), charset) ? 2 : 1;
    }
    // A double-byte character whose second byte lies beyond the limit is left whole for the next
    // part.
    if (step > limit - at) break;
    at += step;
  }
  return at;
}

// 0 single byte, 1 lead byte, 2 second byte, -1 at or past the terminator.
int ClassifyCharAt(const char* text, int position, int charset) {
  if (text == nullptr || position < 0) return -1;
  int i = 0;
  for (;;) {
    int length = CharLengthAt(text + i, charset);
    if (length == 0) return -1;
    // Characters are passed one by one until the one covering position is reached. An offset equal
    // to its start is a first or single byte, and a larger one is a later byte.
    if (position < i + length) return position == i ? (length > 1 ? 1 : 0) : 2;
    i += length;
  }
}

int GetEngineCharset() { return Base.Charset; }
int GetEngineCodePage() { return Base.CodePage; }

// A value outside 1-5 resets to "not chosen", which lets ChooseEngineCharsetFromCodePage decide
// again.
int SetEngineCharset(int charset) {
  // Indexed by charset number, so the order must follow the EngineCharset values and not the
  // numeric order of the code pages.
  static const int CodePages[6] = {0, 932, 949, 950, 936, 65001};
  if (charset < 1 || charset > 5) {
    Base.Charset = 0;
    Base.CodePage = 0;
  } else {
    Base.Charset = charset;
    Base.CodePage = CodePages[charset];
  }
  return 0;
}

// An explicit earlier choice wins. An unknown code page selects charset 1 but leaves CodePage at
// 0, which differs from the 932 case.
int ChooseEngineCharsetFromCodePage(int oemCodePage) {
  if (Base.Charset != 0) return 0;
  switch (oemCodePage) {
    case 932: Base.Charset = 1; Base.CodePage = 932; break;
    case 936: Base.Charset = 4; Base.CodePage = 936; break;
    case 949: Base.Charset = 2; Base.CodePage = 949; break;
    case 950: Base.Charset = 3; Base.CodePage = 950; break;
    default: Base.Charset = 1; Base.CodePage = 0; break;
  }
  return 0;
}

// ---------------------------------------------------------------- Wildcards

namespace {

// Bytes of the character at text (1 for a stray byte, never past the terminator).
size_t WildcardCharLength(const unsigned char* text, int charset) {
  size_t length = static_cast<size_t>(CharLengthAt(reinterpret_cast<const char*>(text), charset));
  // The length is 0 only at the terminator. WildcardMatch measures the pattern before it tests for
  // its end, so this case does occur.
  return length > 0 ? length : 1;
}

}  // namespace

// Bytes outside a-z, including those from 0x80 up, come back unchanged, and the C locale has no
// influence.
static inline unsigned char FoldAscii(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

// Matching is greedy and remembers only the last star, since a later star can absorb whatever an
// earlier one could. For "*ab" on "aab" the first try fails at the second letter, the star takes
// one "a", and the retry matches. No recursion or allocation is needed.
int WildcardMatch(const char* patternText, const char* nameText, int charset, int caseBlind) {
  const unsigned char* pattern = reinterpret_cast<const unsigned char*>(patternText);
  const unsigned char* name = reinterpret_cast<const unsigned char*>(nameText);
  const unsigned char* starPattern = nullptr;
  const unsigned char* starName = nullptr;
  for (;;) {
    if (*pattern == '*') {
      while (*pattern == '*') ++pattern;
      // A star at the end matches whatever remains, even nothing, so the rest of the name need not
      // be read.
      if (*pattern == 0) return 1;
      starPattern = pattern;
      starName = name;
      continue;
    }
    // Stars were consumed above, so "a*" still matches "a". Here the name is used up, and the
    // pattern must be too.
    if (*name == 0) return *pattern == 0;
    size_t nameStep = WildcardCharLength(name, charset);
    size_t patternStep = WildcardCharLength(pattern, charset);
    int same = *pattern == '?';
    // Characters of different byte lengths cannot be equal, and equal lengths keep the memcmp
    // below inside both texts.
    if (!same && *pattern != 0 && patternStep == nameStep) {
      same = nameStep == 1 && caseBlind ? FoldAscii(*pattern) == FoldAscii(*name)
                                        : memcmp(pattern, name, nameStep) == 0;
    }
    if (same) {
      pattern += *pattern == '?' ? 1 : patternStep;
      name += nameStep;
      continue;
    }
    // Back to the last star, which now takes one more character of the name.
    if (starPattern == nullptr) return 0;
    // The star grows by a whole character, so a retry does not begin on a second byte.
    starName += WildcardCharLength(starName, charset);
    pattern = starPattern;
    name = starName;
  }
}

// ---------------------------------------------------------------- Strings

// Bytes of the character at p that is longer than one byte, else 0.
static inline int MultiByteHere(const unsigned char* p) {
  int length = CharLengthAt(reinterpret_cast<const char*>(p), Base.Charset);
  return length > 1 ? length : 0;
}

// Only single-byte characters can match. A Shift-JIS second byte of 0x5C is therefore not mistaken
// for a backslash. Unlike strchr, a search for 0 gives null, because the loop ends at the
// terminator.
char* StrFindChar(const char* text, int character) {
  if (text == nullptr) return nullptr;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0;) {
    if (int skip = MultiByteHere(p)) {
      p += skip;
      continue;
    }
    if (*p == static_cast<unsigned char>(character)) return const_cast<char*>(reinterpret_cast<const char*>(p));
    ++p;
  }
  return nullptr;
}

// The scan runs forward and keeps the latest hit, since going backward could not tell a second
// byte from a single-byte character.
char* StrFindLastChar(const char* text, int character) {
  if (text == nullptr) return nullptr;
  const unsigned char* found = nullptr;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0;) {
    if (int skip = MultiByteHere(p)) {
      p += skip;
      continue;
    }
    if (*p == static_cast<unsigned char>(character)) found = p;
    ++p;
  }
  return const_cast<char*>(reinterpret_cast<const char*>(found));
}

// Works in place on ASCII letters. Longer characters are stepped over because their later bytes
// may fall within a-z, and changing one would turn it into another character.
char* StrToUpper(char* text) {
  for (unsigned char* p = reinterpret_cast<unsigned char*>(text); *p != 0;) {
    if (int skip = MultiByteHere(p)) {
      p += skip;
      continue;
    }
    if (*p >= 'a' && *p <= 'z') *p = static_cast<unsigned char>(*p - 'a' + 'A');
    ++p;
  }
  return text;
}

// Returns 0 for equal and 1 for different, like the other StrEqual and MemEqual functions. The
// result gives no ordering.
int StrEqual(const char* a, const char* b) { return strcmp(a, b) == 0 ? 0 : 1; }


int StrEqualNoCase(const char* a, const char* b) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* q = reinterpret_cast<const unsigned char*>(b);
  for (;; ++p, ++q) {
    if (FoldAscii(*p) != FoldAscii(*q)) return 1;
    if (*p == 0) return 0;
  }
}

// Exactly n bytes are compared and a terminator does not stop it, so both blocks must hold n
// bytes.
int StrEqualN(const void* a, const void* b, size_t n) { return memcmp(a, b, n) == 0 ? 0 : 1; }
int MemEqual(const void* a, const void* b, size_t n) { return memcmp(a, b, n) == 0 ? 0 : 1; }

int MemEqualNoCase(const void* a, const void* b, size_t n) {
  const unsigned char* p = static_cast<const unsigned char*>(a);
  const unsigned char* q = static_cast<const unsigned char*>(b);
  for (size_t i = 0; i < n; ++i)
    if (FoldAscii(p[i]) != FoldAscii(q[i])) return 1;
  return 0;
}

// Up to n + 1 bytes are written: "abcdef" with n = 3 stores "abc" and a terminator. With n at or
// below 0 only the terminator is stored.
char* StrCopyN(char* destination, const char* source, int n) {
  int i = 0;
  if (n > 0) {
    for (; i < n && source[i] != 0; ++i) destination[i] = source[i];
  }
  destination[i] = '\0';
  return destination;
}

// No size is checked, so destination needs room for the source and its terminator.
char* StrCopy(char* destination, const char* source) { return strcpy(destination, source); }
char* StrAppend(char* destination, const char* source) { return strcat(destination, source); }
int StrLength(const char* text) { return static_cast<int>(strlen(text)); }
char* StrFindText(const char* text, const char* pattern) { return const_cast<char*>(strstr(text, pattern)); }

// UTF-16 twins.
static inline bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }

char16_t* StrFindCharW(const char16_t* text, int character) {
  for (const char16_t* p = text; *p != 0;) {
    // A high surrogate directly before the terminator is stepped over by one unit only, as a step
    // of two would jump past the end.
    if (IsHighSurrogate(*p) && p[1] != 0) {
      p += 2;
      continue;
    }
    if (*p == static_cast<char16_t>(character)) return const_cast<char16_t*>(p);
    ++p;
  }
  return nullptr;
}

char16_t* StrFindLastCharW(const char16_t* text, int character) {
  const char16_t* found = nullptr;
  for (const char16_t* p = text; *p != 0;) {
    if (IsHighSurrogate(*p) && p[1] != 0) {
      p += 2;
      continue;
    }
    if (*p == static_cast<char16_t>(character)) found = p;
    ++p;
  }
  return const_cast<char16_t*>(found);
}

char16_t* StrToUpperW(char16_t* text) {
  // No surrogate step is needed, because surrogate units cannot lie between a and z.
  for (char16_t* p = text; *p != 0; ++p) {
    if (*p >= u'a' && *p <= u'z') *p = static_cast<char16_t>(*p - u'a' + u'A');
  }
  return text;
}

int StrEqualW(const char16_t* a, const char16_t* b) {
  for (;; ++a, ++b) {
    if (*a != *b) return 1;
    if (*a == 0) return 0;
  }
}

int StrEqualNoCaseW(const char16_t* a, const char16_t* b) {
  for (;; ++a, ++b) {
    // ASCII upper and lower case are 32 apart: 97 for "a" becomes 65 for "A".
    char16_t x = (*a >= u'a' && *a <= u'z') ? static_cast<char16_t>(*a - 32) : *a;
    char16_t y = (*b >= u'a' && *b <= u'z') ? static_cast<char16_t>(*b - 32) : *b;
    if (x != y) return 1;
    if (x == 0) return 0;
  }
}

// The destination needs n + 1 units, as StrCopyN needs n + 1 bytes.
char16_t* StrCopyNW(char16_t* destination, const char16_t* source, int n) {
  int i = 0;
  if (n > 0) {
    for (; i < n && source[i] != 0; ++i) destination[i] = source[i];
  }
  destination[i] = 0;
  return destination;
}

int StrLengthW(const char16_t* text) {
  int n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// Skips to the first digit or minus sign; -1 when there is none.
int ParseInt(const char* text) {
  const char* p = text;
  while (*p != 0 && *p != '-' && (*p < '0' || *p > '9')) ++p;
  // Text without a number gives the same result as the text "-1", so a caller cannot tell the two
  // apart.
  if (*p == 0) return -1;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  uint32_t value = 0;
  // Unsigned arithmetic makes oversized numbers wrap modulo 2^32 instead of overflowing:
  // "4294967297" gives 1. A minus sign with no digits after it gives 0.
  for (; *p >= '0' && *p <= '9'; ++p) value = value * 10u + static_cast<uint32_t>(*p - '0');
  if (negative) value = 0u - value;
  return static_cast<int>(value);
}

// Accepts [-]digits[.digits][(e|E)[+|-]digits] with at most 127 digits a group; else 0.0.
double ParseFloat(const char* text) {
  // The loop only checks the form, and strtod does the conversion afterwards. This keeps out forms
  // strtod would accept on its own, such as leading spaces, hexadecimal or "inf".
  const char* p = text;
  if (*p == '-') ++p;
  int groupDigits = 0;
  bool point = false;
  bool exponent = false;
  for (; *p != 0; ++p) {
    char c = *p;
    if (c >= '0' && c <= '9') {
      if (++groupDigits > 127) return 0.0;
    } else if (c == '.' && !point && !exponent) {
      point = true;
      // Each group has its own digit count, so it starts over after the point and after the
      // exponent letter.
      groupDigits = 0;
    } else if ((c == 'e' || c == 'E') && !exponent) {
      exponent = true;
      groupDigits = 0;
      if (p[1] == '+' || p[1] == '-') ++p;
    } else {
      return 0.0;
    }
  }
  return strtod(text, nullptr);
}

// Radix 2 needs the most room: a sign, 32 digits and the terminator, 34 bytes in all. A radix
// outside 2-36 yields an empty text.
char* IntToText(int value, char* buffer, int radix) {
  if (radix < 2 || radix > 36) {
    buffer[0] = '\0';
    return buffer;
  }
  char digits[40];
  int count = 0;
  // Negating in unsigned arithmetic also handles the smallest int, whose magnitude 2147483648 does
  // not fit an int.
  uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  // Digits come out lowest first and are reversed on output. The body runs at least once, so 0
  // becomes "0".
  do {
    uint32_t digit = magnitude % static_cast<uint32_t>(radix);
    digits[count++] = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
    magnitude /= static_cast<uint32_t>(radix);
  } while (magnitude != 0);
  char* out = buffer;
  if (value < 0) *out++ = '-';
  while (count > 0) *out++ = digits[--count];
  *out = '\0';
  return buffer;
}

int ConvertWideToMultiByte(int codePage, const char16_t* text, char* output, int outputSize) {
  // Refused before the cast, which would turn a negative size into a huge one.
  if (outputSize <= 0) return -1;
  return PlatformWideToCodePage(codePage, text, static_cast<size_t>(StrLengthW(text)), output,
                                static_cast<size_t>(outputSize));
}

int ConvertMultiByteToWide(int codePage, const char* text, char16_t* output, int outputUnits) {
  if (outputUnits <= 0) return -1;
  return PlatformCodePageToWide(codePage, text, strlen(text), output, static_cast<size_t>(outputUnits));
}

int ConvertUtf8ToEngineText(const char* text, char* output, size_t outputSize) {
  if (outputSize == 0) return -1;
  return PlatformUtf8ToCodePage(Base.CodePage != 0 ? Base.CodePage : 932, text, output, outputSize);
}

// ---------------------------------------------------------------- Numbers

UInt128 Mul64To128(uint64_t a, uint64_t b) {
  // Widening one factor first makes the multiplication itself 128 bits wide. A cast of the
  // finished product would have lost the upper half.
  unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return UInt128{static_cast<uint64_t>(product), static_cast<uint64_t>(product >> 64)};
}

uint64_t Div128By64(UInt128 value, uint64_t divisor) {
  // The quotient exceeds 64 bits exactly when High is at least the divisor. High 1, Low 0 over 1
  // would be 2^64, while over 2 it is 2^63 and fits.
  if (divisor == 0 || value.High >= divisor) return UINT64_MAX;
  unsigned __int128 dividend = (static_cast<unsigned __int128>(value.High) << 64) | value.Low;
  return static_cast<uint64_t>(dividend / divisor);
}

// Truncation toward zero whatever the rounding mode; out-of-range values saturate, NaN is 0.
int FloatToIntTrunc(float value) { return DoubleToIntTrunc(static_cast<double>(value)); }

// The limits are tested before the cast, because converting an out-of-range double to int is
// undefined.
int DoubleToIntTrunc(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return 2147483647;
  if (value <= -2147483648.0) return static_cast<int>(-2147483647 - 1);
  return static_cast<int>(value);
}

int64_t DoubleToInt64Trunc(double value) {
  if (std::isnan(value)) return 0;
  // This literal rounds to 2^63 as a double, so the test catches precisely the values the cast
  // could not hold.
  if (value >= 9223372036854775807.0) return INT64_MAX;
  if (value <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(value);
}

int ClipRectToRect(ClipRectangle* rect, const ClipRectangle* clip) {
  if (rect->Left < clip->Left) rect->Left = clip->Left;
  if (rect->Top < clip->Top) rect->Top = clip->Top;
  if (rect->Right > clip->Right) rect->Right = clip->Right;
  if (rect->Bottom > clip->Bottom) rect->Bottom = clip->Bottom;
  // Right and Bottom are exclusive. A span 0-10 clipped to 20-30 has Left 20 and Right 10 here,
  // and collapses to an empty span at 20.
  if (rect->Left >= rect->Right || rect->Top >= rect->Bottom) {
    rect->Right = rect->Left;
    rect->Bottom = rect->Top;
    return 0;
  }
  return 1;
}

// ---------------------------------------------------------------- Random numbers (MT19937)

// Twists the whole state and tempers the next 624 outputs into the table.
static void RegenerateRandom(RandomState* r) {
  // The twist runs in place, and three loops replace index arithmetic modulo 624. Each new word
  // joins the top bit of one word with the low 31 bits of the next.
  uint32_t* mt = r->State;
  int k = 0;
  for (; k < MtN - MtM; ++k) {
    uint32_t y = (mt[k] & MtUpperMask) | (mt[k + 1] & MtLowerMask);
    mt[k] = mt[k + MtM] ^ (y >> 1) ^ ((y & 1u) ? MtMatrixA : 0u);
  }
  for (; k < MtN - 1; ++k) {
    uint32_t y = (mt[k] & MtUpperMask) | (mt[k + 1] & MtLowerMask);
    // The index is k - 227, a word already renewed in this pass. The recurrence depends on that,
    // so the loops must run upward.
    mt[k] = mt[k + (MtM - MtN)] ^ (y >> 1) ^ ((y & 1u) ? MtMatrixA : 0u);
  }
  uint32_t y = (mt[MtN - 1] & MtUpperMask) | (mt[0] & MtLowerMask);
  mt[MtN - 1] = mt[MtM - 1] ^ (y >> 1) ^ ((y & 1u) ? MtMatrixA : 0u);
  for (int i = 0; i < MtN; ++i) {
    uint32_t t = mt[i];
    t ^= t >> 11;
    t ^= (t << 7) & 0x9D2C5680u;
    t ^= (t << 15) & 0xEFC60000u;
    t ^= t >> 18;
    r->Output[i] = t;
  }
  r->Index = 0;
}

// Each state word takes its upper half from one step of a linear congruential sequence and its
// lower half from the upper half of the next step. The same seed repeats the same draws, and
// outputs left from before are discarded.
int SeedRandom(int seed) {
  RandomState* r = &Base.Random;
  uint32_t x = static_cast<uint32_t>(seed);
  for (int i = 0; i < MtN; ++i) {
    uint32_t next = 69069u * x + 1u;
    r->State[i] = (x & 0xFFFF0000u) | (next >> 16);
    x = 69069u * next + 1u;
  }
  RegenerateRandom(r);
  r->Seeded = 1;
  return 0;
}

uint32_t RandomNext32() {
  RandomState* r = &Base.Random;
  if (r->Index >= MtN) [[unlikely]] {
    // The generator seeds itself on first use, so a program that sets no seed gets the same
    // sequence on each run.
    if (!r->Seeded) SeedRandom(4357);
    else RegenerateRandom(r);
  }
  return r->Output[r->Index++];
}

// Scales a 32-bit draw into 0 to max inclusive by multiplying and keeping the upper half. With max
// 9 and a draw of 0x80000000 the product is 0x500000000, which gives 5.
int RandomUpTo(int max) {
  uint32_t r = RandomNext32();
  int32_t range = static_cast<int32_t>(static_cast<uint32_t>(max) + 1u);
  int64_t product = static_cast<int64_t>(static_cast<uint64_t>(r)) * static_cast<int64_t>(range);
  return static_cast<int>(product >> 32);
}

// ---------------------------------------------------------------- Locks

int TracedLockInit(TracedLock* lock) {
  // Only the holder record is cleared. Mutex, Owner and Depth keep the state their initialisers
  // gave them.
  lock->HolderPath[0] = '\0';
  lock->HolderLine = 0;
  lock->HolderThread = 0;
  lock->HolderPathSource = nullptr;
  return 0;
}

int TracedLockDelete(TracedLock* lock) { return 0; }

// The calling thread's id, kept per thread: every lock entry asks for it.
static thread_local uint32_t LockThreadId = 0;

int TracedLockEnter(TracedLock* lock, const char* sourcePath, int line) {
  if (LockThreadId == 0) [[unlikely]] LockThreadId = PlatformCurrentThreadId();
  uint32_t thread = LockThreadId;
  // Relaxed order is enough: Owner can equal this thread's id only if this thread stored it, and
  // any other value leads to the mutex, which does the real synchronising.
  if (lock->Owner.load(std::memory_order_relaxed) == thread) {
    ++lock->Depth;
  } else {
    lock->Mutex.lock();
    // Owner and Depth are written only while the mutex is held.
    lock->Owner.store(thread, std::memory_order_relaxed);
    lock->Depth = 1;
  }
  // Source paths are literals: the same pointer means the same text, already copied.
  if (sourcePath != lock->HolderPathSource) {
    const char* path = sourcePath != nullptr ? sourcePath : "";
    // 255 leaves room for the terminator in HolderPath.
    size_t length = strnlen(path, 255);
    memcpy(lock->HolderPath, path, length);
    lock->HolderPath[length] = '\0';
    lock->HolderPathSource = sourcePath;
  }
  // Written on re-entry too, so the record names the latest entry and not the outermost one.
  lock->HolderLine = line;
  lock->HolderThread = thread;
  return 0;
}

// Must be called by the holder, once per entry. Owner is cleared before the unlock; afterwards,
// the store could wipe the id of the next holder.
int TracedLockLeave(TracedLock* lock) {
  if (--lock->Depth == 0) {
    lock->Owner.store(0, std::memory_order_relaxed);
    lock->Mutex.unlock();
  }
  return 0;
}

// ---------------------------------------------------------------- Threads

static void EngineThreadMain(void* argument) {
  // Adapts the platform's one-argument thread function to EngineThreadEntry, handing the entry its
  // own EngineThread.
  EngineThread* thread = static_cast<EngineThread*>(argument);
  thread->Entry(thread, thread->Argument);
}

// Entry and Argument are stored before the platform thread is made, because that thread reads them
// from this struct. The struct must therefore stay in place until CloseEngineThread returns.
int CreateEngineThread(EngineThread* thread, EngineThreadEntry entry, void* argument) {
  thread->Entry = entry;
  thread->Argument = argument;
  thread->ThreadId = 0;
  thread->Thread = PlatformThreadCreate(EngineThreadMain, thread);
  if (thread->Thread == nullptr) return -1;
  thread->ThreadId = PlatformThreadId(thread->Thread);
  return 0;
}

int ResumeEngineThread(EngineThread* thread) {
  if (thread == nullptr || thread->Thread == nullptr) return 1;
  return PlatformThreadResume(thread->Thread);
}

int SuspendCurrentThread() { return PlatformThreadSuspendSelf() == 0 ? 0 : -1; }

// An invalid thread or level is ignored, and 0 is returned in that case too.
int SetEngineThreadPriority(EngineThread* thread, int level) {
  if (thread == nullptr || thread->Thread == nullptr || level < 0 || level > 3) return 0;
  PlatformThreadSetPriority(thread->Thread, level);
  return 0;
}

uint32_t GetEngineThreadId(EngineThread* thread) { return thread != nullptr ? thread->ThreadId : 0; }

// Clearing Thread makes a second close return -1 instead of joining again. ThreadId keeps its
// value.
int CloseEngineThread(EngineThread* thread) {
  if (thread == nullptr || thread->Thread == nullptr) return -1;
  PlatformThreadJoin(thread->Thread);
  thread->Thread = nullptr;
  return 0;
}

int SleepMs(int milliseconds) {
  PlatformSleepMs(milliseconds);
  return 0;
}

uint32_t GetCurrentEngineThreadId() { return PlatformCurrentThreadId(); }
