// Fonts a program brings: files and collections registered from disk, from a keyed archive
// and from memory, found by every name their name tables give before installed faces, and
// damaged or oversized files refused with a reason.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ArchiveTestSupport.h"
#include "EngineFixture.h"
#include "FontFileSupport.h"
#include "PlatformFont.h"
#include "UmFont.h"
#include "UmFontFile.h"
#include "UmHandle.h"

namespace {

class FontFileTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Start();
    Gothic = RenamedFont(ReadWholeFile(GothicFontPath), "IPAex", "Ulmox");
    ASSERT_GT(Gothic.size(), 100000u);
  }
  // Whether the font was made from registered bytes rather than an installed face.
  static bool FromRegistered(int handle) {
    FontHandleData* font = LookupFont(handle);
    return font != nullptr && PlatformFontIsRegistered(font->Rasteriser) == 1;
  }
  static int Font(const char* face) { return CreateFontToHandle(face, 24, -1, FontTypeAntialiased, -1, -1, 0, -1); }
  // The glyph of the first character of text in the font (cached by drawing it).
  static GlyphRecord* Glyph(int handle, const char* text) {
    FontCharEntry entries[16];
    int count = 0;
    if (CacheStringGlyphs(-1, text, handle, entries, &count) != 0 || count == 0) return nullptr;
    return FindCachedGlyph(LookupFont(handle), &entries[0]);
  }
  std::string Gothic;  // IPAex Gothic renamed "UlmoxGothic" / "Ulmoxゴシック"
};

TEST_F(FontFileTest, RegisteredFacesAnswerToEveryNameBeforeInstalledOnes) {
  EXPECT_EQ(PlatformFontFaceInstalled("UlmoxGothic", PlatformFontCharSet_ShiftJis), 0);
  int before = Font("UlmoxGothic");
  ASSERT_GE(before, 0);  // made from a stand-in
  EXPECT_FALSE(FromRegistered(before));

  ASSERT_EQ(AddFontFromMemory(Gothic.data(), Gothic.size()), 1);
  EXPECT_NE(Log().find("フォントを登録しました"), std::string::npos);
  EXPECT_EQ(PlatformFontFaceInstalled("UlmoxGothic", PlatformFontCharSet_ShiftJis), 1);
  // The family, its Japanese name and the full name, letter case aside.
  for (const char* name : {"UlmoxGothic", "ulmoxGOTHIC", "Ulmoxゴシック"}) {
    int h = Font(name);
    ASSERT_GE(h, 0) << name;
    EXPECT_TRUE(FromRegistered(h)) << name;
    GlyphRecord* kanji = Glyph(h, "漢");
    ASSERT_NE(kanji, nullptr) << name;
    EXPECT_GT(kanji->Width, 10) << name;
  }
  SetDefaultFontFace("Ulmoxゴシック");
  EXPECT_TRUE(FromRegistered(DefaultFontHandle));
  EXPECT_EQ(DrawTextWithFont(0, 0, "ケルバスへようこそ", MakeColorCode(255, 255, 255), DefaultFontHandle, 0, 0), 0);

  // A registered face wins over the installed face of the same name.
  std::string original = ReadWholeFile(GothicFontPath);
  int installed = Font("IPAexGothic");
  EXPECT_FALSE(FromRegistered(installed));
  ASSERT_EQ(AddFontFromMemory(original.data(), original.size()), 1);
  EXPECT_TRUE(FromRegistered(Font("IPAexGothic")));
}

TEST_F(FontFileTest, FileFromAKeyedArchiveAndEveryFaceOfACollection) {
  std::string sans = RenamedFont(ReadWholeFile(SansFontPath), "DejaVu", "UlmoxD");
  std::string collection = MakeCollection({Gothic, sans});
  std::string archive = BuildArchive(6, {{"ulmox.ttc", collection, UmaWriterCompression_Store}}, "font-key");
  ASSERT_FALSE(archive.empty());
  WriteWholeFile(Folder + "/Fonts.uma", archive);
  SetArchiveKeyString("font-key");
  std::string inArchive = Folder + "/Fonts/ulmox.ttc";
  EXPECT_EQ(AddFontFile(inArchive.c_str()), 2);
  EXPECT_TRUE(FromRegistered(Font("UlmoxGothic")));
  EXPECT_TRUE(FromRegistered(Font("UlmoxD Sans")));
  EXPECT_NE(Log().find("Fonts/ulmox.ttc"), std::string::npos);
  SetArchiveKeyString(nullptr);
}

TEST_F(FontFileTest, TheEngineKeepsItsOwnCopyWhileFontsUseIt) {
  std::vector<char> bytes(Gothic.begin(), Gothic.end());
  ASSERT_EQ(AddFontFromMemory(bytes.data(), bytes.size()), 1);
  int first = Font("UlmoxGothic");
  std::fill(bytes.begin(), bytes.end(), 0);  // the program's buffer is no longer needed
  bytes.clear();
  bytes.shrink_to_fit();
  GlyphRecord* g = Glyph(first, "字");
  ASSERT_NE(g, nullptr);
  EXPECT_GT(g->Width, 10);
  EXPECT_TRUE(FromRegistered(Font("UlmoxGothic")));  // made again from the engine's copy
  // The fixture checks that the copy is gone once the engine has ended.
}

TEST_F(FontFileTest, DamagedFilesAreRefusedWithAReason) {
  auto withBe32 = [](std::string s, size_t at, uint32_t v) {
    PutBe32(s, at, v);
    return s;
  };
  std::string ttcHeader = "ttcf";
  AppendBe32(ttcHeader, 0x00010000u);
  std::string absurdCount = ttcHeader;
  AppendBe32(absurdCount, 0x7FFFFFFFu);
  absurdCount += std::string(64, '\0');
  std::string faceOutside = ttcHeader;
  AppendBe32(faceOutside, 1);
  AppendBe32(faceOutside, 0xFFFFFFF0u);
  faceOutside += Gothic.substr(0, 4096);
  std::string noCmap = Gothic;
  size_t cmap = noCmap.find("cmap");
  ASSERT_NE(cmap, std::string::npos);
  noCmap[cmap] = 'x';
  struct Case {
    const char* What;
    std::string Bytes;
  } cases[] = {
      {"not a font", "This is a text file, not a font at all."},
      {"too short for a header", Gothic.substr(0, 8)},
      {"cut inside the table directory", Gothic.substr(0, 40)},
      {"cut inside the tables", Gothic.substr(0, Gothic.size() / 2)},
      {"a table offset far past the end", withBe32(Gothic, 12 + 8, 0xFFFFFF00u)},
      {"a table length that wraps", withBe32(Gothic, 12 + 12, 0xFFFFFFFFu)},
      {"a collection of 2^31 faces", absurdCount},
      {"a collection face past the end", faceOutside},
      {"a collection with no faces", withBe32(MakeCollection({Gothic}), 8, 0)},
      {"no character map", noCmap},
      {"a garbled head table", withBe32(withBe32(Gothic, Gothic.find("head") + 12, 0), Gothic.find("head") + 8, 0)},
  };
  for (const Case& c : cases) {
    size_t logBefore = CountOccurrences(Log(), "フォントを登録できませんでした");
    EXPECT_EQ(AddFontFromMemory(c.Bytes.data(), c.Bytes.size()), -1) << c.What;
    EXPECT_EQ(CountOccurrences(Log(), "フォントを登録できませんでした"), logBefore + 1) << c.What;
  }
  // The layout check names what is wrong.
  const char* reason = nullptr;
  EXPECT_EQ(CheckFontFileLayout(reinterpret_cast<const unsigned char*>(absurdCount.data()), absurdCount.size(), &reason), 0u);
  ASSERT_NE(reason, nullptr);
  EXPECT_NE(std::string(reason).find("フェイスの数"), std::string::npos);
  EXPECT_EQ(AddFontFromMemory(nullptr, 10), -1);
  EXPECT_EQ(AddFontFromMemory(Gothic.data(), 0), -1);
  EXPECT_EQ(PlatformFontFaceInstalled("UlmoxGothic", PlatformFontCharSet_ShiftJis), 0);  // nothing was registered
}

TEST_F(FontFileTest, MissingAndOversizedFilesAreRefusedBeforeReading) {
  EXPECT_EQ(AddFontFile(nullptr), -1);
  EXPECT_EQ(AddFontFile(""), -1);
  EXPECT_EQ(AddFontFile((Folder + "/no-such-font.ttf").c_str()), -1);
  EXPECT_NE(Log().find("no-such-font.ttf"), std::string::npos);
  // 300 MB without a byte written: a sparse file.
  std::string huge = Folder + "/huge.ttf";
  int fd = open(huge.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 300ll * 1024 * 1024), 0);
  close(fd);
  int blocks = GetTrackedAllocCount();
  EXPECT_EQ(AddFontFile(huge.c_str()), -1);
  EXPECT_EQ(GetTrackedAllocCount(), blocks);
  EXPECT_NE(Log().find("314572800"), std::string::npos);  // the size is named
}

}  // namespace
