// The software screen: back-buffer format, clear, draw-target selection, present.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EngineFixture.h"
#include "UmGraphicsBase.h"

using ScreenTest = EngineTest;

namespace {

// Checks the software screen by clearing it to known colours and reading the pixels back. The
// usual path is Start, SelectDrawTarget(-2) for the back buffer, SetClearColor, ClearDrawTarget,
// then Screenshot or ReadScreenPixels. Settings such as the colour depth have to be made before
// Start, since a running engine refuses them. At finds a pixel in rows of 640, so it fits only
// shots of that width.
uint32_t At(const std::vector<uint32_t>& pixels, int x, int y) { return pixels[static_cast<size_t>(y) * 640 + x]; }

}  // namespace

TEST_F(ScreenTest, WindowedBackBufferFollowsTheDesktop) {
  Start();
  int width = 0, height = 0, bytes = 0, format = 0;
  ASSERT_EQ(0, GetScreenPixelInfo(&width, &height, &bytes, &format));
  EXPECT_EQ(640, width);
  EXPECT_EQ(480, height);
  EXPECT_EQ(DeviceFormat_X8R8G8B8, format);
  EXPECT_EQ(ScreenFormat_X8R8G8B8, format);
  EXPECT_EQ(32, GetScreenColorDepth());
  EXPECT_EQ(4096, GetDeviceCaps()->TextureSizeLimit);
  EXPECT_EQ(0, GetDeviceCaps()->NeedsPowerOfTwo);
  EXPECT_EQ(DeviceFormat_A8R8G8B8, GetTextureFormatSlot(TextureFormatSlot_AlphaTest32));
  EXPECT_EQ(DeviceFormat_X8R8G8B8, GetTextureFormatSlot(TextureFormatSlot_Target32));
  EXPECT_EQ(DeviceFormat_Unknown, GetTextureFormatSlot(TextureFormatSlot_Count));
}

TEST_F(ScreenTest, ClearFillsTheWholeTargetOrARectangle) {
  Start();
  EXPECT_EQ(-4, GetDrawTarget());  // start-up leaves the front screen selected
  ASSERT_EQ(0, SelectDrawTarget(-2));
  SetClearColor(255, 128, 1);
  ASSERT_EQ(0, ClearDrawTarget(nullptr));
  std::vector<uint32_t> pixels = Screenshot();
  ASSERT_FALSE(pixels.empty());
  // Three different components show a swapped channel: 255, 128, 1 becomes FF, 80, 01 from red
  // down to blue, with the unused top byte 0.
  EXPECT_EQ(0x00FF8001u, At(pixels, 0, 0));
  EXPECT_EQ(0x00FF8001u, At(pixels, 639, 479));

  struct Case {
    ScreenRect Rect;
    int InsideX, InsideY, OutsideX, OutsideY;  // -1: nothing outside
  };
  // Each case names one pixel that must be filled and one that must not. The second rectangle
  // fills columns 600 to 639 and rows 400 to 479; the third is ignored, so even (639, 479), far
  // outside it, is filled.
  const Case cases[] = {
      {{10, 20, 30, 40}, 10, 20, 30, 40},     // right and bottom are exclusive
      {{600, 400, 9999, 9999}, 639, 479, 599, 399},  // clipped to the target
      {{-1, 5, 10, 10}, 639, 479, -1, -1},   // negative left: the whole target
  };
  for (const Case& c : cases) {
    // Back to black first, so that blue left by the case before cannot pass for this one's.
    SetClearColor(0, 0, 0);
    ClearDrawTarget(nullptr);
    SetClearColor(0, 0, 255);
    EXPECT_EQ(0, ClearDrawTarget(&c.Rect));
    pixels = Screenshot();
    EXPECT_EQ(0x000000FFu, At(pixels, c.InsideX, c.InsideY)) << c.Rect.Left << "," << c.Rect.Top;
    if (c.OutsideX >= 0) {
      EXPECT_EQ(0u, At(pixels, c.OutsideX, c.OutsideY)) << c.Rect.Left << "," << c.Rect.Top;
    }
  }
  ScreenRect outside = {700, 500, 800, 600};
  EXPECT_EQ(0, ClearDrawTarget(&outside));  // nothing to clear is still 0
}

TEST_F(ScreenTest, DrawTargetSelection) {
  Start();
  ASSERT_EQ(0, SelectDrawTarget(-2));
  SetDrawTargetClip(10, 10, 100, 100);
  for (int target : {-3, -5, -2}) {
    EXPECT_EQ(0, SelectDrawTarget(target));
    EXPECT_EQ(target, GetDrawTarget());
  }
  int left = 0, right = 0;
  GetDrawTargetClip(&left, nullptr, &right, nullptr);
  EXPECT_EQ(10, left);  // same size: the clip stays
  EXPECT_EQ(100, right);
  // Not a graph made as a draw target: refused, the target stays.
  EXPECT_EQ(-1, SelectDrawTarget(0x04010000));
  // Numbers on either side of the accepted ones; after a refusal the last good target, -2, is
  // still selected.
  EXPECT_EQ(-1, SelectDrawTarget(-1));
  EXPECT_EQ(-1, SelectDrawTarget(-6));
  EXPECT_EQ(-2, GetDrawTarget());
}

// Each present with vsync waits for a blank of its own, one refresh interval after the last
// one it waited for, so that five presents span at least four intervals. A lower bound: a
// busy machine can only make them take longer.
TEST_F(ScreenTest, PresentKeepsTheFrameAndPacesWithVSync) {
  Start();
  SelectDrawTarget(-2);
  SetClearColor(1, 2, 3);
  ClearDrawTarget(nullptr);
  const int64_t interval = GetRefreshInterval();
  ASSERT_GT(interval, 0);
  ASSERT_LE(interval, 1000000 / 24) << "a refresh rate below any display's";
  SetWaitVSync(1);
  const int64_t before = GetMicrosecondCount();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(0, PresentScreen());
  const int64_t spent = GetMicrosecondCount() - before;
  SetWaitVSync(0);
  EXPECT_GE(spent, 4 * interval) << "five presents with vsync in " << spent << " us, the interval is " << interval;
  EXPECT_EQ(0x00010203u, At(Screenshot(), 320, 240));
}

TEST_F(ScreenTest, NothingBeforeStartUp) {
  EXPECT_EQ(-1, SelectDrawTarget(-2));
  // Clearing without a screen counts as nothing to do and answers 0, while the calls around it
  // fail with -1.
  EXPECT_EQ(0, ClearDrawTarget(nullptr));
  EXPECT_EQ(-1, PresentScreen());
  EXPECT_EQ(-1, GetScreenPixelInfo(nullptr, nullptr, nullptr, nullptr));
}

TEST_F(ScreenTest, SettingsThatNeedADeviceRestartAreRefusedWhileRunning) {
  EXPECT_EQ(-1, SetScreenSize(-1, 480));
  EXPECT_EQ(-1, SetScreenColorDepth(8));
  Start();
  EXPECT_EQ(-1, SetScreenSize(800, 600));
  // The next test sets this same depth before Start and gets it; here only the running engine
  // makes it fail.
  EXPECT_EQ(-1, SetScreenColorDepth(16));
}

TEST_F(ScreenTest, FullScreenSixteenBitBackBuffer) {
  ChangeWindowMode(0);
  SetScreenColorDepth(16);
  Start();
  int bytes = 0, format = 0;
  ASSERT_EQ(0, GetScreenPixelInfo(nullptr, nullptr, &bytes, &format));
  EXPECT_EQ(2, bytes);
  EXPECT_EQ(DeviceFormat_R5G6B5, format);
  EXPECT_EQ(ScreenFormat_R5G6B5, format);
  SelectDrawTarget(-2);
  SetClearColor(255, 0, 255);
  ClearDrawTarget(nullptr);
  std::vector<uint16_t> pixels(640 * 480);
  ASSERT_EQ(0, ReadScreenPixels(pixels.data(), 640 * 2));
  EXPECT_EQ(0xF81Fu, pixels[0]);
  EXPECT_EQ(0, PresentScreen());
  // Start-up drew on the front screen; the back buffer's frame is what is shown now.
  ASSERT_EQ(0, ReadScreenPixels(pixels.data(), 640 * 2));
  EXPECT_EQ(0xF81Fu, pixels[320 * 240]);
  // A screenshot of the 16-bit frame holds it in 8-bit channels.
  std::string shot = Folder + "/sixteen.png";
  ASSERT_EQ(0, SaveScreenshot(shot.c_str()));
  std::string raw = Folder + "/sixteen.rgb";
  if (system(("convert " + shot + " -depth 8 rgb:" + raw + " 2>/dev/null").c_str()) == 0) {
    std::string rgb = ReadWholeFile(raw);
    ASSERT_EQ(640u * 480u * 3u, rgb.size());
    EXPECT_EQ(std::string("\xff\x00\xff", 3), rgb.substr(0, 3));
  }
  TerminateEngine();
  SetScreenColorDepth(0);
  ChangeWindowMode(1);
}

TEST_F(ScreenTest, FrameSurvivesWindowResizeAndClose) {
  Start();
  SelectDrawTarget(-2);
  SetClearColor(9, 8, 7);
  ClearDrawTarget(nullptr);
  ASSERT_EQ(0, PresentScreen());
  // Larger client area: the frame is scaled into it and kept.
  SetWindowSizeFactor(2.0, 2.0);
  // The shot still has 640 columns with the window doubled: only the shown picture is scaled, not
  // the back buffer.
  EXPECT_EQ(0x00090807u, At(Screenshot(), 639, 479));
  EXPECT_EQ(0, PresentScreen());
  SetWindowSizeFactor(1.0, 1.0);
  EXPECT_EQ(0x00090807u, At(Screenshot(), 0, 0));
  EXPECT_EQ(0, PresentScreen());
  // After the window is gone, drawing still has somewhere to go.
  PushWindowEvent(SDL_WINDOWEVENT_CLOSE);
  EXPECT_EQ(-1, PumpWindowMessages());
  ScreenRect corner = {0, 0, 4, 4};
  SetClearColor(1, 1, 1);
  EXPECT_EQ(0, ClearDrawTarget(&corner));
  std::vector<uint32_t> pixels = Screenshot();
  EXPECT_EQ(0x00010101u, At(pixels, 0, 0));
  // Outside the 4 x 4 corner the frame from before the close is still there.
  EXPECT_EQ(0x00090807u, At(pixels, 5, 5));
}

TEST_F(ScreenTest, DepthBufferIsClearedOnlyAfterUse) {
  Start();
  int width = 0, height = 0;
  uint16_t* depth = GetDepthBufferForDrawing(&width, &height);
  ASSERT_NE(nullptr, depth);
  EXPECT_EQ(1024, width);  // 640 x 480 rounded up to powers of two
  EXPECT_EQ(512, height);
  EXPECT_EQ(0xFFFFu, depth[0]);
  // A mark in the buffer handed out for drawing; the clear that follows must set it back to
  // 0xFFFF, the value it started with.
  depth[5] = 0x1234;
  ClearDrawTarget(nullptr);
  EXPECT_EQ(0xFFFFu, depth[5]);
}

// ---------------------------------------------------------------- Screenshots

namespace {

// The pixels of an image file as ImageMagick reads them: 8-bit RGB triples, row by row.
std::string ImageMagickRgb(const std::string& path) {
  std::string raw = path + ".rgb";
  if (system(("convert " + path + " -depth 8 rgb:" + raw).c_str()) != 0) return std::string();
  return ReadWholeFile(raw);
}

std::string ImageMagickFormat(const std::string& path) {
  std::string out = path + ".format";
  if (system(("identify -format %m " + path + " > " + out).c_str()) != 0) return std::string();
  return ReadWholeFile(out);
}

// A frame with hard edges and every channel at several levels.
void DrawTestFrame() {
  SelectDrawTarget(-2);
  SetClearColor(20, 40, 60);
  ClearDrawTarget(nullptr);
  for (int i = 0; i < 8; ++i) DrawRectangle(i * 80, 0, i * 80 + 80, 240, MakeColorCode(i * 36, 255 - i * 36, (i * 90) % 256), 1);
  DrawCircle(320, 360, 100, MakeColorCode(255, 255, 255), 1);
  DrawSegment(0, 479, 639, 250, MakeColorCode(255, 0, 0));
}

}  // namespace

TEST_F(ScreenTest, ScreenshotsHoldThePresentedFrameInTheFormatOfTheirName) {
  if (system("command -v convert >/dev/null && command -v identify >/dev/null") != 0)
    GTEST_SKIP() << "ImageMagick is not installed";
  EXPECT_EQ(-1, SaveScreenshot((Folder + "/early.png").c_str()));  // no screen yet
  Start();
  DrawTestFrame();
  ASSERT_EQ(0, PresentScreen());
  std::vector<uint32_t> frame = Screenshot();
  ASSERT_EQ(640u * 480u, frame.size());
  std::string expected;
  for (uint32_t p : frame) {
    expected.push_back(static_cast<char>(p >> 16));
    expected.push_back(static_cast<char>(p >> 8));
    expected.push_back(static_cast<char>(p));
  }
  struct Case {
    const char* Name;
    const char* Format;
    int Tolerance;  // JPEG is lossy
  };
  const Case cases[] = {{"shot.png", "PNG", 0}, {"shot.PNG", "PNG", 0}, {"noextension", "PNG", 0},
                        {"shot.bmp", "BMP3", 0}, {"shot.Jpg", "JPEG", 40}, {"shot.jpeg", "JPEG", 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string path = Folder + "/" + c.Name;
    ASSERT_EQ(0, SaveScreenshot(path.c_str()));
    EXPECT_EQ(c.Format, ImageMagickFormat(path));
    std::string pixels = ImageMagickRgb(path);
    ASSERT_EQ(expected.size(), pixels.size());
    size_t off = 0;
    double total = 0;
    for (size_t i = 0; i < pixels.size(); ++i) {
      int d = std::abs(static_cast<uint8_t>(pixels[i]) - static_cast<uint8_t>(expected[i]));
      total += d;
      if (d > c.Tolerance) ++off;
    }
    if (c.Tolerance == 0) EXPECT_EQ(0u, off);
    else EXPECT_LT(total / static_cast<double>(pixels.size()), 3.0) << "mean difference per channel";
  }
  // A folder that is not there, and no name at all.
  EXPECT_EQ(-1, SaveScreenshot((Folder + "/missing/shot.png").c_str()));
  EXPECT_NE(std::string::npos, Log().find("スクリーンショットを保存できませんでした"));
  EXPECT_EQ(-1, SaveScreenshot(""));
  EXPECT_EQ(-1, SaveScreenshot(nullptr));
}

namespace {
std::string RebuildSteps;
}  // namespace

// A switch of window mode rebuilds the device: the program's callbacks run before the
// textures go and after everything is back, around the refill of the graphs.
TEST_F(ScreenTest, RebuildCallbacksRunAroundTheRefill) {
  RebuildSteps.clear();
  Start();
  EXPECT_EQ(0, SetGraphicsRebuildCallbacks([] { RebuildSteps += 'B'; }, [] { RebuildSteps += 'A'; }));
  SetRestoreGraphsCallback([] {
    RebuildSteps += 'R';
    return 0;
  });
  EXPECT_EQ(0, ChangeWindowMode(0));
  EXPECT_EQ("BRA", RebuildSteps);
  EXPECT_EQ(0, ChangeWindowMode(0));  // no switch, no rebuild
  EXPECT_EQ(0, ChangeWindowMode(1));
  EXPECT_EQ("BRABRA", RebuildSteps);
  EXPECT_EQ(0, SetGraphicsRebuildCallbacks(nullptr, nullptr));
  EXPECT_EQ(0, ChangeWindowMode(0));
  EXPECT_EQ("BRABRAR", RebuildSteps);
  SetRestoreGraphsCallback(nullptr);
}

// The full-screen refresh rate paces the blank clock in full screen only; it is a start-up
// setting.
TEST_F(ScreenTest, FullScreenRefreshRatePacesTheBlankClock) {
  EXPECT_EQ(-1, SetFullScreenRefreshRate(-5));
  EXPECT_EQ(0, SetFullScreenRefreshRate(100));
  Start();
  int64_t windowed = GetRefreshInterval();
  EXPECT_NE(10000, windowed);  // windowed: the desktop's rate
  EXPECT_EQ(-1, SetFullScreenRefreshRate(50));
  TerminateEngine();
  ChangeWindowMode(0);
  Start();
  EXPECT_EQ(10000, GetRefreshInterval());
  TerminateEngine();
  EXPECT_EQ(0, SetFullScreenRefreshRate(0));  // 0: the desktop's rate again
  Start();
  EXPECT_EQ(windowed, GetRefreshInterval());
}
