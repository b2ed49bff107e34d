// The browser build's CP932 conversion (the engine's own table) against the desktop's iconv:
// every byte and byte pair read, every UTF-16 unit written, and the rules for bad input and
// short output. Built on the desktop from the same sources as the page.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstring>
#include <string>

#include "PlatformCharset.h"

int IconvWideToCodePage(int codePage, const char16_t* text, size_t units, char* out, size_t outSize);
int IconvCodePageToWide(int codePage, const char* text, size_t bytes, char16_t* out, size_t outUnits);
int IconvCodePageToUtf8(int codePage, const char* text, char* out, size_t outSize);
int IconvUtf8ToCodePage(int codePage, const char* text, char* out, size_t outSize);

TEST(WebCharset, EveryCp932ByteAndPairReadsAsIconvReadsIt) {
  int differ = 0;
  for (int lead = 1; lead < 256; ++lead) {
    for (int trail = 0; trail < 256; ++trail) {
      char text[3] = {static_cast<char>(lead), static_cast<char>(trail), 0};
      size_t bytes = trail == 0 ? 1 : 2;
      char16_t ours[4], theirs[4];
      int a = PlatformCodePageToWide(932, text, bytes, ours, 4);
      int b = IconvCodePageToWide(932, text, bytes, theirs, 4);
      if (a != b || memcmp(ours, theirs, sizeof(char16_t) * (a > 0 ? a : 0)) != 0) {
        if (++differ < 5) ADD_FAILURE() << std::hex << "bytes " << lead << " " << trail;
      }
    }
  }
  EXPECT_EQ(differ, 0);
}

TEST(WebCharset, EveryUtf16UnitWritesAsIconvWritesIt) {
  int differ = 0;
  for (int unit = 1; unit < 0x10000; ++unit) {
    char16_t text[1] = {static_cast<char16_t>(unit)};
    char ours[8], theirs[8];
    int a = PlatformWideToCodePage(932, text, 1, ours, sizeof(ours));
    int b = IconvWideToCodePage(932, text, 1, theirs, sizeof(theirs));
    if (a != b || strcmp(ours, theirs) != 0) {
      if (++differ < 5) ADD_FAILURE() << std::hex << "unit " << unit;
    }
  }
  EXPECT_EQ(differ, 0);
}

// Texts through UTF-8 both ways, bad input and output too small for the whole text.
TEST(WebCharset, TextsFollowTheIconvRules) {
  struct Case {
    const char* Name;
    std::string Cp932;
    size_t OutSize;
  };
  const Case cases[] = {
      {"Japanese and Latin", "\x83\x50\x83\x8B\x83\x6F\x83\x58 EAT & BITE", 64},
      {"half-width katakana", "\xB1\xB2\xB3", 16},
      {"a lead byte at the end", "AB\x82", 16},
      {"a lead byte with a bad trail", "\x82\x20Z", 16},
      {"cut before a pair", "\x82\xA0\x82\xA2", 4},
      {"cut inside the text", "ABCDEFGH", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    char ours[64], theirs[64];
    int a = PlatformCodePageToUtf8(932, c.Cp932.c_str(), ours, c.OutSize);
    int b = IconvCodePageToUtf8(932, c.Cp932.c_str(), theirs, c.OutSize);
    EXPECT_EQ(a, b);
    EXPECT_STREQ(ours, theirs);
    char backOurs[64], backTheirs[64];
    EXPECT_EQ(PlatformUtf8ToCodePage(932, ours, backOurs, c.OutSize), IconvUtf8ToCodePage(932, theirs, backTheirs, c.OutSize));
    EXPECT_STREQ(backOurs, backTheirs);
  }
  // Malformed UTF-8 and characters CP932 lacks become '?'.
  const char* malformed[] = {"\xC0\xAF", "\xE3\x81", "a\xFF" "b", "\xF0\x9F\x98\x80", "\xED\xA0\x80"};
  for (const char* text : malformed) {
    char ours[32];
    ASSERT_GE(PlatformUtf8ToCodePage(932, text, ours, sizeof(ours)), 0);
    for (const char* p = ours; *p != '\0'; ++p) EXPECT_TRUE(*p == '?' || (*p >= 'a' && *p <= 'b')) << text;
  }
}

TEST(WebCharset, OtherCodePagesGoToIconv) {
  char16_t wide[8];
  // "한" in CP949.
  EXPECT_EQ(PlatformCodePageToWide(949, "\xC7\xD1", 2, wide, 8), 1);
  EXPECT_EQ(wide[0], u'\uD55C');
  char out[4];
  EXPECT_EQ(PlatformUtf8ToCodePage(1234, "a", out, sizeof(out)), -1);
}
