// End to end: the game under a virtual X server with the data the data maker makes. Keys
// are pressed from outside and each screen is recognised in a picture of the window: the
// menu over its background and the entry it has selected, the help page's text, a match's
// digits; a press the program missed is pressed again. Escape then ends the program with
// exit code 0 and a Log.txt whose memory dump lists no block.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "E2eSupport.h"
#include "TestSupport.h"
#include "Ulmox.h"
#include "UmSystem.h"

namespace {

struct Picture {
  int Width = 0, Height = 0;
  std::vector<uint32_t> Pixels;  // 0x00RRGGBB
  uint32_t At(int x, int y) const { return Pixels[static_cast<size_t>(y) * Width + x]; }
  // White pixels in a rectangle.
  int White(int left, int top, int right, int bottom) const {
    int n = 0;
    for (int y = top; y < bottom && y < Height; ++y)
      for (int x = left; x < right && x < Width; ++x) n += (At(x, y) & 0xF0F0F0) == 0xF0F0F0;
    return n;
  }
};

// The window's client area as it is now.
Picture Capture(const std::string& display, const std::string& window, const std::string& folder) {
  Picture p;
  std::string file = folder + "/capture.png";
  Run("DISPLAY=" + display + " import -window " + window + " " + file);
  RawImage image = {};
  if (LoadRawImage(nullptr, file.c_str(), nullptr, 0, 0, 0, 0, &image, nullptr) != 0) return p;
  p.Width = image.Width;
  p.Height = image.Height;
  p.Pixels.resize(static_cast<size_t>(p.Width) * p.Height);
  for (int y = 0; y < p.Height; ++y) {
    for (int x = 0; x < p.Width; ++x) {
      int r, g, b, a;
      GetRawImagePixel(&image, x, y, &r, &g, &b, &a);
      p.Pixels[static_cast<size_t>(y) * p.Width + x] = static_cast<uint32_t>(r << 16 | g << 8 | b);
    }
  }
  ReleaseRawImage(&image);
  return p;
}

class GameEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OnPath("Xvfb") || !OnPath("xdotool") || !OnPath("import")) GTEST_SKIP() << "Xvfb, xdotool or import missing";
    LoadSystemLibraries();
    ASSERT_TRUE(Display.Start());
    Folder = MakeTempDirectory("ulmox-game-e2e-");
    ASSERT_EQ(system((std::string(MAKEGAMEDATA_PATH) + " " + Folder + " > /dev/null").c_str()), 0);
    Window = LaunchAndWaitForWindow(KERUBASU_PATH, Display.Name(), Folder, SourceDirectory() + "/tests/lsan.supp", ".",
                                    &Program);
    if (Window.empty()) Ended = true;  // it ended (or never showed): nothing to wait for
    ASSERT_FALSE(Window.empty()) << "no window (see the e2e lines above)";
  }
  void TearDown() override {
    if (Program > 0 && !Ended) WaitChild(Program, 1);
    if (!Folder.empty()) RemoveTree(Folder);
  }
  // Holds a key for a few frames, as a hand would.
  void Press(const char* key) {
    ::Run("DISPLAY=" + Display.Name() + " xdotool windowfocus --sync " + Window + " keydown " + key + " sleep 0.15 keyup " +
        key + " sleep 0.15");
  }
  // Waits (up to 20 s) for a picture of the window that passes the check.
  bool WaitForScreen(const std::function<bool(const Picture&)>& check, Picture* last, int tries = 100) {
    for (int i = 0; i < tries; ++i) {
      *last = Capture(Display.Name(), Window, Folder);
      if (last->Width >= 640 && last->Height >= 480 && check(*last)) return true;
      usleep(200000);
    }
    return false;
  }
  // Presses the key until the screen passes the check: a program that misses a press while
  // the machine is busy gets it again. Each press is given 10 s to show, far more than a
  // frame ever takes, so that a slow frame is not mistaken for a missed press.
  bool PressUntil(const char* key, const std::function<bool(const Picture&)>& check, Picture* last) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      Press(key);
      if (WaitForScreen(check, last, 50)) return true;
    }
    return false;
  }

  VirtualDisplay Display;
  std::string Folder;
  std::string Window;
  pid_t Program = -1;
  bool Ended = false;
};

bool IsMenu(const Picture& p) {
  uint32_t corner = p.At(5, 5);  // the background's dusk blue
  return (corner & 0xFF) > ((corner >> 16) & 0xFF) + 40 && p.White(170, 60, 600, 130) > 300;
}
// The menu entry whose caption stands out to the left (x 170 instead of 200), or -1.
int SelectedEntry(const Picture& p) {
  const int tops[4] = {60, 140, 220, 300};
  int selected = -1;
  for (int i = 0; i < 4; ++i) {
    if (p.White(170, tops[i], 194, tops[i] + 60) < 20) continue;
    if (selected != -1) return -1;
    selected = i;
  }
  return selected;
}
bool IsMenuAt(const Picture& p, int entry) { return IsMenu(p) && SelectedEntry(p) == entry; }
bool IsHelp(const Picture& p) { return (p.At(630, 470) & 0xFFFFFF) == 0 && p.White(0, 0, 640, 20) > 100; }
bool IsMatch(const Picture& p) {
  return (p.At(5, 5) & 0xFFFFFF) == 0 && p.White(100, 120, 600, 400) > 3000 && p.White(0, 0, 640, 60) == 0;
}

TEST_F(GameEndToEnd, MenuHelpMatchAndQuit) {
  Picture shot;
  ASSERT_TRUE(WaitForScreen([](const Picture& p) { return IsMenuAt(p, 0); }, &shot)) << "the menu never showed";
  ASSERT_TRUE(PressUntil("s", [](const Picture& p) { return IsMenuAt(p, 1); }, &shot)) << "S did not move to Help";
  ASSERT_TRUE(PressUntil("Return", IsHelp, &shot)) << "no help page";
  ASSERT_TRUE(PressUntil("Escape", [](const Picture& p) { return IsMenuAt(p, 1); }, &shot))
      << "Escape on the help page did not return to the menu";
  ASSERT_TRUE(PressUntil("w", [](const Picture& p) { return IsMenuAt(p, 0); }, &shot)) << "W did not move to GameStart";
  ASSERT_TRUE(PressUntil("Return", IsMatch, &shot)) << "the match never started";
  int code = -1;
  for (int attempt = 0; attempt < 10 && !Ended; ++attempt) {
    Press("Escape");
    Ended = ChildEnded(Program, 3000, &code);  // the exit sound plays to its end first
  }
  ASSERT_TRUE(Ended);
  EXPECT_EQ(code, 0) << ReadWholeFile(Folder + "/stderr.txt");
  std::string log = ReadWholeFile(Folder + "/Log.txt");
  size_t dump = log.rfind("Alloc memory dump");
  ASSERT_NE(dump, std::string::npos);
  EXPECT_NE(log.find("Total size:0(0.000kb)  Alloc num:0", dump), std::string::npos) << log.substr(dump);
}

}  // namespace
