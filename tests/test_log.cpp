// The log file: line ends, time stamps, indentation, the mid-line rule and the settings;
// and the screen log's storage.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EngineFixture.h"
#include "TestSupport.h"
#include "UmLog.h"
#include "UmSystem.h"

namespace {

// Compares the exact bytes the log writer leaves in Log.txt, then checks the screen log through a
// fake drawing backend. LogTest starts a log in a temporary folder of its own; tests call StartLog
// again to empty the file between cases and read it back with ReadTestLog. The settings outlive a
// test, so TearDown puts output and time stamps back. ScreenLogTest swaps in functions with fixed
// measurements, so wrapping, scrolling and drawing can be worked out by hand.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Folder = MakeTempDirectory("ulmox-log-");
    StartTestLog(Folder);
  }
  void TearDown() override {
    SetLogOutput(1);
    SetLogTimeStamp(0);
    RemoveTree(Folder);
  }
  std::string Folder;
};

}  // namespace

TEST_F(LogTest, StartCreatesAnEmptyLogTxtInTheFolder) {
  EXPECT_EQ(std::string(GetLogFilePath()), Folder + "/Log.txt");
  WriteLogLine("old\n");
  StartLog();
  EXPECT_EQ(ReadTestLog(), "");
}

// Each LF gains a CR until the first CR LF, and the rest is copied unchanged. In "x\ny\r\nz\n" the
// first LF is converted, the CR LF ends the scan and the last LF stays bare.
TEST_F(LogTest, LineEndConversion) {
  struct Case {
    std::string Text;
    std::string Written;
  } cases[] = {
      {"a\nb\n", "a\r\nb\r\n"},
      {"a\r\nb\n", "a\r\nb\n"},  // the scan stops at the first CR LF
      {"x\ny\r\nz\n", "x\r\ny\r\nz\n"},
      {"\n", "\r\n"},
      {std::string(300, '\n'), [] {
         std::string s;
         for (int i = 0; i < 300; ++i) s += "\r\n";
         return s;
       }()},
  };
  for (const Case& c : cases) {
    StartLog();
    // The result is -1 although the text arrives, and also when a line is dropped, so it does not
    // tell success from failure.
    EXPECT_EQ(WriteLogLine(c.Text.c_str()), -1);
    EXPECT_EQ(ReadTestLog(), c.Written);
  }
}

// Stamp and tabs are put only at the start of a line. "abc" leaves its line open, so "def\n"
// continues it without a prefix, while "x\n" begins a new one.
TEST_F(LogTest, MidLineWritesShareOneStampAndIndentation) {
  SetLogTimeStamp(1);
  StartLog();
  LogIndentIn();
  LogIndentIn();
  WriteLogLine("abc");
  WriteLogLine("def\n");
  WriteLogLine("x\n");
  std::string log = ReadTestLog();
  // "<ms>:\t\tabcdef\r\n<ms>:\t\tx\r\n"
  size_t colon = log.find(':');
  ASSERT_NE(colon, std::string::npos);
  for (size_t i = 0; i < colon; ++i) EXPECT_TRUE(isdigit(static_cast<unsigned char>(log[i])));
  // Eleven bytes: the colon, two tabs, six letters, CR and LF.
  EXPECT_EQ(log.substr(colon, 11), ":\t\tabcdef\r\n");
  size_t second = log.find(':', colon + 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(log.substr(second), ":\t\tx\r\n");
}

TEST_F(LogTest, IndentationNeverGoesBelowZero) {
  LogIndentOut();
  EXPECT_EQ(GetLogIndent(), 0);
  LogIndentIn();
  WriteLogLine("in\n");
  LogIndentOut();
  LogIndentOut();
  WriteLogLine("out\n");
  EXPECT_EQ(ReadTestLog(), "\tin\r\nout\r\n");
}

// Output goes off before the folder changes, so the new folder never sees a log started with
// output on.
TEST_F(LogTest, OutputOffWritesNothingButKeepsState) {
  SetLogOutput(0);
  RemoveTree(Folder);
  Folder = MakeTempDirectory("ulmox-log-off-");
  SetLogFolder(Folder.c_str());
  StartLog();
  // A missing file also reads as "", so the stream check below is what proves that none was made.
  EXPECT_EQ(ReadWholeFile(Folder + "/Log.txt"), "");
  EXPECT_FALSE(std::ifstream(Folder + "/Log.txt").good());
  LogIndentIn();
  WriteLogLine("lost\n");
  EXPECT_EQ(GetLogIndent(), 1);
  EXPECT_FALSE(std::ifstream(Folder + "/Log.txt").good());
}

TEST_F(LogTest, DateNamedFile) {
  SetLogDateName(1);
  StartLog();
  std::string path = GetLogFilePath();
  // Reset before the checks, because TearDown does not restore this setting.
  SetLogDateName(0);
  std::string name = path.substr(path.rfind('/') + 1);
  LocalDateTime now;
  GetLocalDateTime(&now);
  // rfind with position 0 matches only at the start, so 0 means the name has this prefix; the
  // month has no leading zero.
  EXPECT_EQ(name.rfind("Log" + std::to_string(now.Year) + "_" + std::to_string(now.Month) + "_", 0), 0u) << name;
  EXPECT_EQ(name.substr(name.size() - 4), ".txt");
  EXPECT_TRUE(std::ifstream(path).good());
}

TEST_F(LogTest, FormattedTextsAreCutToTheirBuffer) {
  std::string big(5000, 'q');
  WriteLogFormat("%s", big.c_str());
  std::string log = ReadTestLog();
  // The line end is added after the cut to 1023 bytes; the raw variant below adds none.
  EXPECT_EQ(log, std::string(1023, 'q') + "\r\n");
  StartLog();
  WriteLogFormatRaw("%s", big.c_str());
  EXPECT_EQ(ReadTestLog().size(), 1023u);
  StartLog();
  WriteLogFormat("%d-%s", 7, "x");
  EXPECT_EQ(ReadTestLog(), "7-x\r\n");
}

// Writers on several threads at once: every line arrives (each write is one appended
// piece, since no stamp or tabs go before it here).
TEST_F(LogTest, LinesWrittenFromSeveralThreadsAtOnceAllArrive) {
  const int threads = 4, lines = 1500;
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([t] {
      char text[32];
      for (int i = 0; i < lines; ++i) {
        snprintf(text, sizeof(text), "w%d-%d\n", t, i);
        WriteLogLine(text);
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  std::set<std::string> seen;
  std::istringstream log(ReadTestLog());
  for (std::string line; std::getline(log, line);) seen.insert(line);
  int missing = 0;
  for (int t = 0; t < threads; ++t)
    for (int i = 0; i < lines; ++i) missing += seen.count("w" + std::to_string(t) + "-" + std::to_string(i) + "\r") == 0;
  EXPECT_EQ(0, missing);
}

TEST_F(LogTest, WideTextIsWrittenAsShiftJis) {
  WriteLogLineWide(u"ケルバス\n");
  EXPECT_EQ(ReadTestLog(), "ケルバス\r\n");  // this literal is Shift-JIS in the binary
  StartLog();
  WriteLogFormatWide(u"%d:%ls", 12, L"ok");
  EXPECT_EQ(ReadTestLog(), "12:ok\r\n");
}

TEST_F(LogTest, NothingIsWrittenWithoutTheSystemTable) {
  ReleaseSystemLibraries();
  EXPECT_EQ(WriteLogLine("dropped\n"), -1);
  // Loaded again at once, since later tests need the table to log.
  LoadSystemLibraries();
  EXPECT_EQ(ReadTestLog(), "");
}

// ---------------------------------------------------------------- Screen log

namespace {

int ScreenWidth = 640, ScreenHeight = 64;  // four rows of 16 pixels
int FakeScreenSize(int* w, int* h) {
  *w = ScreenWidth;
  *h = ScreenHeight;
  return 0;
}
int FakeTextWidth(int, const char*, int bytes) { return bytes * 8; }
int FontHeightMade = 0;
int FakeCreateFont(int height) {
  FontHeightMade = height;
  return 1;
}
int FakeIsFontAlive(int) { return 1; }
int FakeDeleteFont(int) { return 0; }
std::string Drawn;
int FakeDrawText(int, int y, const char* text, int) {
  Drawn += std::to_string(y) + ":" + text + ";";
  return 0;
}

class ScreenLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GetScreenLogBackend(&Engine);
    ScreenLogBackend backend{FakeCreateFont, FakeIsFontAlive, FakeDeleteFont, FakeTextWidth, FakeDrawText, FakeScreenSize};
    SetScreenLogBackend(&backend);
    ScreenLogClear();
    Drawn.clear();
  }
  void TearDown() override {
    ScreenLogEnd();
    SetScreenLogBackend(&Engine);
    ScreenLogClear();
  }
  ScreenLogBackend Engine = {};  // the engine's own, put back afterwards
};

}  // namespace

TEST_F(ScreenLogTest, ControlCharactersAndQuestionMarksAreDropped) {
  // The literal is split after \x0d because a hex escape would take the following c as another
  // digit.
  ScreenLogAddText("a\tb?\x07\x0d" "c\x83\x3F");  // the 0x3F inside a double-byte character stays
  EXPECT_STREQ(GetScreenLogRow(0), "a    bc\x83\x3F");
}

// Six lines on four rows: 1 and 2 scroll off, and rows 0 to 3 hold 3 to 6.
TEST_F(ScreenLogTest, ScrollsKeepingTheLastVisibleRows) {
  ScreenLogPrint("1\n2\n3\n4\n5\n6");
  EXPECT_EQ(GetScreenLogCurrentRow(), 3);
  EXPECT_STREQ(GetScreenLogRow(0), "3");
  EXPECT_STREQ(GetScreenLogRow(3), "6");
  EXPECT_EQ(IsScreenLogDrawn(), 1);
  DrawScreenLog();
  EXPECT_EQ(Drawn, "0:3;16:4;32:5;48:6;");
}

TEST_F(ScreenLogTest, LongRowsWrapByBytesAndByWidth) {
  ScreenWidth = 80;  // ten 8-pixel characters reach the width
  ScreenLogAddText("0123456789ab");
  // The tenth character would make 80 pixels and reach the width, so the row keeps nine (72
  // pixels).
  EXPECT_STREQ(GetScreenLogRow(0), "012345678");
  EXPECT_STREQ(GetScreenLogRow(1), "9ab");
  ScreenWidth = 100000;
  ScreenLogClear();
  ScreenLogAddText(std::string(300, 'x').c_str());
  // 300 characters need only 2400 pixels here, so the byte limit breaks the row: 254 + 46.
  EXPECT_EQ(strlen(GetScreenLogRow(0)), 254u);
  EXPECT_EQ(strlen(GetScreenLogRow(1)), 46u);
  ScreenWidth = 640;
}

// Added text shows only while drawing is on; SetScreenLogDraw turns it on and off without
// touching the rows.
TEST_F(ScreenLogTest, DrawingIsSwitchedApartFromTheText) {
  ScreenLogAddText("a\nb");
  EXPECT_EQ(0, IsScreenLogDrawn());
  EXPECT_EQ(-1, DrawScreenLog());
  EXPECT_EQ("", Drawn);
  EXPECT_EQ(0, SetScreenLogDraw(1));
  EXPECT_EQ(1, IsScreenLogDrawn());
  DrawScreenLog();
  EXPECT_EQ("0:a;16:b;", Drawn);
  Drawn.clear();
  EXPECT_EQ(0, SetScreenLogDraw(0));
  EXPECT_EQ(0, IsScreenLogDrawn());
  EXPECT_EQ(-1, DrawScreenLog());
  EXPECT_EQ("", Drawn);
  EXPECT_STREQ("b", GetScreenLogRow(1));
}

// The font height spaces the rows and decides how many fit before the log scrolls.
TEST_F(ScreenLogTest, FontSizeSpacesTheRows) {
  EXPECT_EQ(0, ScreenLogSetFontSize(24));
  EXPECT_EQ(24, FontHeightMade);
  ScreenLogPrint("1\n2\n3");  // 64 pixels hold two rows of 24
  DrawScreenLog();
  EXPECT_EQ("0:2;24:3;", Drawn);
  EXPECT_EQ(0, ScreenLogSetFontSize(-5));
  EXPECT_EQ(16, FontHeightMade);
  ScreenLogClear();
  Drawn.clear();
  ScreenLogPrint("1\n2");
  DrawScreenLog();
  EXPECT_EQ("0:1;16:2;", Drawn);
}

// On the engine: the log is drawn over the frame a present shows, in white, while drawing is on.
using ScreenLogOnScreenTest = EngineTest;

TEST_F(ScreenLogOnScreenTest, PresentDrawsTheLogOverTheFrame) {
  Start();
  ASSERT_EQ(0, SelectDrawTarget(-2));
  SetClearColor(0, 0, 0);
  auto whitePixels = [] {
    std::vector<uint32_t> shot = Screenshot();
    int n = 0;
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 200; ++x) n += (shot[static_cast<size_t>(y) * 640 + x] & 0xFFFFFF) == 0xFFFFFF;
    return n;
  };
  ScreenLogAddText("HELLO");
  for (int draw : {0, 1, 0}) {
    SetScreenLogDraw(draw);
    ClearDrawTarget(nullptr);
    ASSERT_EQ(0, PresentScreen());
    if (draw) {
      EXPECT_GT(whitePixels(), 20) << "drawn";
    } else {
      EXPECT_EQ(0, whitePixels()) << "not drawn";
    }
  }
  // A larger font makes larger letters.
  SetScreenLogDraw(1);
  ClearDrawTarget(nullptr);
  PresentScreen();
  int small = whitePixels();
  ScreenLogSetFontSize(32);
  ClearDrawTarget(nullptr);
  PresentScreen();
  EXPECT_GT(whitePixels(), small * 2);
  ScreenLogClear();
  ScreenLogSetFontSize(16);
}
