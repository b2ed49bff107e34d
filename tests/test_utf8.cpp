// A UTF-8 engine (EngineCharset_Utf8 chosen before start-up): drawn text keyed by code point,
// characters beyond the BMP, broken sequences, widths and vertical text; paths and archive
// names; a UTF-8 log with the engine's own lines converted.
//
// This file is compiled to Shift-JIS like the engine: the program's UTF-8 texts are u8
// literals, the plain literals are the engine's Shift-JIS ones.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "ArchiveTestSupport.h"
#include "EngineFixture.h"
#include "PlatformFont.h"
#include "UmBaseFunc.h"
#include "UmFont.h"
#include "UmLog.h"
#include "Linux/SdlShared.h"

namespace {

const char* U8(const char8_t* text) { return reinterpret_cast<const char*>(text); }

// Every byte of text is part of a well-formed UTF-8 character.
bool IsWellFormedUtf8(const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    uint32_t codePoint;
    int step = DecodeUtf8(text.data() + at, text.size() - at, &codePoint);
    if (codePoint == ReplacementCharacter && text.compare(at, 3, "\xEF\xBF\xBD") != 0) return false;
    at += static_cast<size_t>(step);
  }
  return true;
}

class Utf8EngineTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    SetEngineCharset(EngineCharset_Utf8);
    Start();
    ASSERT_EQ(SelectDrawTarget(DrawTarget_Back), 0);
    SetClearColor(0, 0, 0);
  }
  void TearDown() override {
    EngineTest::TearDown();
    SetEngineCharset(EngineCharset_ShiftJis);
  }
  // The codes of text's characters as the glyph cache takes them.
  static std::vector<uint32_t> Codes(int font, const char* text, int length = -1) {
    std::vector<FontCharEntry> entries(strlen(text) + 1);
    int count = 0;
    if (CacheStringGlyphs(length, text, font, entries.data(), &count) != 0) return {};
    std::vector<uint32_t> codes;
    for (int i = 0; i < count; ++i) codes.push_back(entries[static_cast<size_t>(i)].Code);
    return codes;
  }
  static int Inked(const std::vector<uint32_t>& pixels) {
    int n = 0;
    for (uint32_t p : pixels) n += (p & 0xFFFFFF) != 0;
    return n;
  }
  int White = MakeColorCode(255, 255, 255);
};

TEST_F(Utf8EngineTest, TextIsReadAsUtf8AndCachedByCodePoint) {
  int font = CreateFontToHandle(nullptr, 24, -1, FontTypeAntialiased, -1, -1, 0, -1);
  ASSERT_GE(font, 0);
  EXPECT_EQ(Codes(font, U8(u8"aあ漢　")), (std::vector<uint32_t>{'a', 0x3042, 0x6F22, 0x3000}));
  FontHandleData* f = LookupFont(font);
  ASSERT_NE(f, nullptr);
  FontCharEntry a = CodePointCharEntry(0x3042);
  GlyphRecord* hiragana = FindCachedGlyph(f, &a);
  ASSERT_NE(hiragana, nullptr);
  EXPECT_GT(hiragana->Width, 8);
  // The same character read from Shift-JIS has the same glyph (the two kinds of code never
  // share an entry).
  SetEngineCharset(EngineCharset_ShiftJis);
  EXPECT_EQ(Codes(font, "あ"), (std::vector<uint32_t>{GlyphCodeDoubleByteMark | 0x82 | 0xA0 << 8}));
  FontCharEntry sjis = DoubleByteCharEntry(0x82, 0xA0);
  GlyphRecord* fromShiftJis = FindCachedGlyph(f, &sjis);
  SetEngineCharset(EngineCharset_Utf8);
  ASSERT_NE(fromShiftJis, nullptr);
  EXPECT_NE(fromShiftJis, hiragana);
  EXPECT_EQ(fromShiftJis->Width, hiragana->Width);
  EXPECT_EQ(fromShiftJis->Advance, hiragana->Advance);
  // The full-width space advances without drawing.
  ClearDrawTarget(nullptr);
  ASSERT_EQ(DrawTextWithFont(10, 10, U8(u8"　　"), White, font, 0, 0), 0);
  EXPECT_EQ(Inked(Screenshot()), 0);
  EXPECT_EQ(GetTextWidthWithFont(U8(u8"　　"), -1, font, 0), 2 * GetTextWidthWithFont(U8(u8"漢"), -1, font, 0));
}

// Thousands of code points through a cache of a few dozen cells: every eviction takes its
// code out of the hash table and leaves every other cached code reachable.
TEST_F(Utf8EngineTest, CodeTableStaysWholeThroughEvictions) {
  SetFontCacheCharCount(48);
  int font = CreateFontToHandle(nullptr, 12, -1, FontTypeNormal, -1, -1, 0, -1);
  SetFontCacheCharCount(0);
  FontHandleData* f = LookupFont(font);
  ASSERT_NE(f, nullptr);
  ASSERT_LE(f->GlyphCapacity, 128);  // far fewer cells than characters
  // Code points that crowd into a few neighbouring home slots, so that runs in the table are
  // long and every removal has entries to move back.
  std::vector<uint32_t> crowd;
  for (uint32_t c = 0x4E00; c < 0x10FFFF && crowd.size() < 600; ++c) {
    if ((c & 0xF800) == 0xD800) continue;
    int home = GlyphCodeHomeSlot(c);
    if (home >= 1000 && home < 1006) crowd.push_back(c);
  }
  ASSERT_EQ(crowd.size(), 600u);
  for (size_t start = 0; start + 41 <= crowd.size(); start += 37) {
    std::string text;
    for (size_t i = start; i < start + 41; ++i) {  // overlaps the next run: some are cached already
      uint32_t c = crowd[i];
      if (c < 0x10000) {
        text += static_cast<char>(0xE0 | c >> 12);
      } else {
        text += static_cast<char>(0xF0 | c >> 18);
        text += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      }
      text += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
    ASSERT_EQ(DrawTextWithFont(0, 0, text.c_str(), White, font, 0, 0), 0);
    int inUse = 0, slots = 0;
    for (int i = 0; i < f->GlyphCapacity; ++i) {
      const GlyphRecord& r = f->Glyphs[i];
      if (!r.InUse) continue;
      ++inUse;
      FontCharEntry e = CodePointCharEntry(r.Code);
      ASSERT_EQ(FindCachedGlyph(f, &e), &r) << "U+" << std::hex << r.Code << " lost after the run from " << start;
    }
    for (const GlyphCodeEntry& slot : f->CodeTable) slots += slot.Glyph != GlyphCodeEmpty;
    ASSERT_EQ(slots, inUse);
  }
}

TEST_F(Utf8EngineTest, CharactersBeyondTheBmpDrawWhenTheFaceHasThem) {
  // DejaVu Math TeX Gyre has the mathematical bold letters (U+1D400 on), not U+10FFFD.
  int font = CreateFontToHandle("DejaVu Math TeX Gyre", 40, 4, FontTypeAntialiased, -1, -1, 0, -1);
  ASSERT_GE(font, 0);
  EXPECT_EQ(Codes(font, U8(u8"\U0001D400\U0010FFFD")), (std::vector<uint32_t>{0x1D400, 0x10FFFD}));
  std::vector<std::vector<uint32_t>> frames;
  for (const char8_t* text : {u8"\U0001D400", u8"\U0010FFFD", u8"A"}) {
    ClearDrawTarget(nullptr);
    ASSERT_EQ(DrawTextWithFont(20, 20, U8(text), White, font, 0, 0), 0);
    frames.push_back(Screenshot());
    EXPECT_GT(Inked(frames.back()), 100);
  }
  EXPECT_NE(frames[0], frames[1]) << "U+1D400 drew as the missing-glyph box";
  EXPECT_NE(frames[0], frames[2]);
  EXPECT_EQ(Log().find("GetGlyphOutline"), std::string::npos);
}

TEST_F(Utf8EngineTest, BrokenSequencesDrawAsReplacementCharacters) {
  int font = CreateFontToHandle(nullptr, 20, -1, FontTypeAntialiased, -1, -1, 0, -1);
  int replacement = GetTextWidthWithFont(U8(u8"\uFFFD"), -1, font, 0);
  int letter = GetTextWidthWithFont("A", -1, font, 0);
  ASSERT_GT(replacement, 0);
  struct Case {
    const char* What;
    std::string Bytes;
    std::vector<uint32_t> Codes;
  } cases[] = {
      {"cut at the end", "A\xE3\x81", {'A', 0xFFFD}},
      {"cut by a letter", "\xE3\x81" "A", {0xFFFD, 'A'}},
      {"overlong", "\xC0\xAF" "A", {0xFFFD, 0xFFFD, 'A'}},
      {"surrogate", "\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},
      {"past U+10FFFF", "\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
      {"stray continuation", "\x80", {0xFFFD}},
      {"lead byte last", "A\xF0", {'A', 0xFFFD}},
  };
  for (const Case& c : cases) {
    // Exactly the bytes and their terminator on the heap: a read past them is caught.
    std::vector<char> text(c.Bytes.begin(), c.Bytes.end());
    text.push_back('\0');
    EXPECT_EQ(Codes(font, text.data()), c.Codes) << c.What;
    int width = 0;
    for (uint32_t code : c.Codes) width += code == 0xFFFD ? replacement : letter;
    EXPECT_EQ(GetTextWidthWithFont(text.data(), -1, font, 0), width) << c.What;
    ClearDrawTarget(nullptr);
    EXPECT_EQ(DrawTextWithFont(10, 10, text.data(), White, font, 0, 0), 0) << c.What;
    EXPECT_EQ(DrawTextWithFont(10, 10, text.data(), White, font, 0, 1), 0) << c.What;
  }
  // A length that ends inside a character takes the character whole, as a double-byte
  // charset takes a lead byte's trail byte.
  EXPECT_EQ(Codes(font, U8(u8"あい"), 4), (std::vector<uint32_t>{0x3042, 0x3044}));
  EXPECT_EQ(GetTextWidthWithFont(U8(u8"あい"), 1, font, 0), GetTextWidthWithFont(U8(u8"あ"), -1, font, 0));
}

TEST_F(Utf8EngineTest, WidthsVerticalTextAndFormattedCuts) {
  int font = CreateFontToHandle(nullptr, 20, -1, FontTypeAntialiased, -1, -1, 0, -1);
  int one = GetTextWidthWithFont(U8(u8"あ"), -1, font, 0);
  ASSERT_GT(one, 10);
  EXPECT_EQ(GetTextWidthWithFont(U8(u8"あいう"), -1, font, 0), 3 * one);
  EXPECT_EQ(GetTextWidthWithFont(U8(u8"あいう"), -1, font, 1), 3 * one);
  ClearDrawTarget(nullptr);
  ASSERT_EQ(DrawTextWithFont(300, 10, U8(u8"縦書き"), White, font, 0, 1), 0);
  std::vector<uint32_t> down = Screenshot();
  int lowest = 0;
  for (size_t i = 0; i < down.size(); ++i)
    if ((down[i] & 0xFFFFFF) != 0) lowest = static_cast<int>(i / 640);
  EXPECT_GT(lowest, 10 + 2 * one);  // three characters down the screen

  // Formatted text longer than its buffer ends before the character that does not fit whole.
  std::string spaces(2045, ' ');
  ClearDrawTarget(nullptr);
  int x = 200 - GetTextWidthWithFont(spaces.c_str(), -1, font, 0);
  EXPECT_EQ(DrawFormattedTextWithFont(x, 100, White, font, "%s%s", spaces.c_str(), U8(u8"ああ")), 0);
  FontCharEntry replacement = CodePointCharEntry(0xFFFD);
  EXPECT_EQ(FindCachedGlyph(LookupFont(font), &replacement), nullptr) << "a cut sequence was drawn";
  EXPECT_EQ(Inked(Screenshot()), 0) << "2045 spaces leave room for no three-byte character";
}

TEST_F(Utf8EngineTest, PathsReachTheOsAsTheyAreAndArchiveNamesAreConverted) {
  // A plain file under a Japanese folder, as the OS names it in UTF-8.
  std::string folder = Folder + U8(u8"/データ");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  WriteWholeFile(folder + U8(u8"/画像.txt"), "plain file");
  std::string path = folder + U8(u8"/画像.txt");
  char read[64] = {};
  EXPECT_EQ(LoadWholeDataFile(path.c_str(), read, sizeof(read)), 10);
  EXPECT_STREQ(read, "plain file");
  DataFileFindInfo info;
  int find = FindFirstDataFile((folder + "/*.txt").c_str(), &info);
  ASSERT_GE(find, 0);
  EXPECT_STREQ(info.Name, U8(u8"画像.txt"));
  FindCloseDataFile(find);

  // An archive beside a Japanese folder name, whose entries are stored in Shift-JIS.
  std::string image = BuildArchive(6, {{"音声/効果音.txt", "archived"}});
  ASSERT_FALSE(image.empty());
  WriteWholeFile(Folder + U8(u8"/素材.uma"), image);
  std::string inArchive = Folder + U8(u8"/素材/音声/効果音.txt");
  memset(read, 0, sizeof(read));
  EXPECT_EQ(LoadWholeDataFile(inArchive.c_str(), read, sizeof(read)), 8);
  EXPECT_STREQ(read, "archived");
  find = FindFirstDataFile((Folder + U8(u8"/素材/音声/*")).c_str(), &info);
  ASSERT_GE(find, 0);
  bool named = false;
  do named = named || strcmp(info.Name, U8(u8"効果音.txt")) == 0;
  while (FindNextDataFile(find, &info) == 0);
  FindCloseDataFile(find);
  EXPECT_TRUE(named);
  // The window title reaches the window system as it is.
  EXPECT_EQ(SetMainWindowText(U8(u8"ケルバス \U00020BB7")), 0);
  EXPECT_STREQ(SDL_GetWindowTitle(SdlMainWindow()), U8(u8"ケルバス \U00020BB7"));
}

TEST_F(Utf8EngineTest, ScreenLogRowsNeverSplitACharacter) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += U8(u8"日本語\U00020BB7");
  ScreenLogAddText(text.c_str());
  int rows = GetScreenLogCurrentRow();
  EXPECT_GT(rows, 2);
  std::string joined;
  for (int row = 0; row <= rows; ++row) {
    ASSERT_TRUE(IsWellFormedUtf8(GetScreenLogRow(row))) << "row " << row;
    joined += GetScreenLogRow(row);
  }
  EXPECT_EQ(joined, text);
  ScreenLogClear();
}

TEST_F(Utf8EngineTest, TheLogIsUtf8WithTheEnginesOwnLinesConverted) {
  // A line of the program's own, an engine line with a program path in it, and an engine
  // line with an engine text in it.
#undef WriteLogLine
  WriteLogLine(U8(u8"プログラムの行\n"));
#define WriteLogLine EngineLogLine
  LoadGraphFromFile(U8(u8"存在しない画像.png"), 0);
  WriteLogFormat("%sハンドルの確認", "フォント");
  std::string log = Log();
  EXPECT_TRUE(IsWellFormedUtf8(log));
  EXPECT_NE(log.find(U8(u8"プログラムの行\r\n")), std::string::npos);
  EXPECT_NE(log.find(U8(u8"フォントの初期化を行います")), std::string::npos);
  EXPECT_NE(log.find(U8(u8"存在しない画像.png がありません")), std::string::npos);
  EXPECT_NE(log.find(U8(u8"フォントハンドルの確認")), std::string::npos);
  EXPECT_EQ(log.find("フォントの初期化を行います"), std::string::npos);  // no Shift-JIS left
}

}  // namespace
