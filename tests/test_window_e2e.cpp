// End to end under a virtual X server: the window example, found and closed from outside,
// must end with exit code 0 and a Log.txt whose memory dump lists no block; and the window
// calls (title, size, position, sizable, hidden and minimised starts, the cursor) as the X
// server sees the engine's window.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "E2eSupport.h"
#include "EngineFixture.h"
#include "TestSupport.h"
#include "UmBaseFunc.h"
#include "UmWindow.h"
#include "XWindowProbe.h"

namespace {

enum CloseWay { CloseBox, EscapeKey };

void RunExampleAndClose(CloseWay way) {
  if (!OnPath("Xvfb") || !OnPath("xdotool")) GTEST_SKIP() << "Xvfb or xdotool is not installed";
  VirtualDisplay display;
  ASSERT_TRUE(display.Start()) << "the virtual X server did not start";
  std::string folder = MakeTempDirectory("ulmox-e2e-");
  std::string suppressions = SourceDirectory() + "/tests/lsan.supp";

  std::string prefix = "DISPLAY=" + display.Name() + " xdotool ";
  pid_t program = -1;
  std::string window = LaunchAndWaitForWindow(ULMOX_EXAMPLE_WINDOW, display.Name(), folder, suppressions, "^Ulmox$", &program);
  if (window.empty()) {
    RemoveTree(folder);
    FAIL() << "the window did not appear (see the e2e lines above)";
  }
  EXPECT_NE(std::string::npos, Run(prefix + "getwindowgeometry " + window).find("Geometry: 640x480"));

  int exitCode = -1;
  if (way == CloseBox) {
    XWindowProbe* probe = OpenXWindowProbe(display.Name().c_str());
    ASSERT_NE(nullptr, probe);
    EXPECT_TRUE(SendCloseBox(probe, std::stoul(window)));
    CloseXWindowProbe(probe);
    exitCode = WaitChild(program, 20000);
  } else {
    exitCode = EndWithHeldEscape(display.Name(), window, program);
  }
  EXPECT_EQ(0, exitCode) << ReadWholeFile(folder + "/stderr.txt");

  std::string log = ReadWholeFile(folder + "/Log.txt");
  size_t dump = log.rfind("Alloc memory dump");
  ASSERT_NE(std::string::npos, dump) << "no memory dump in Log.txt:\n" << log;
  std::string tail = log.substr(dump);
  EXPECT_NE(std::string::npos, tail.find("Total size:0(0.000kb)  Alloc num:0"));
  // Nothing but the dump after it: its header, the totals and the closing empty line.
  EXPECT_EQ(3, std::count(tail.begin(), tail.end(), '\n')) << tail;
  RemoveTree(folder);
}

}  // namespace

TEST(WindowEndToEnd, CloseBoxEndsTheProgramCleanly) { RunExampleAndClose(CloseBox); }

TEST(WindowEndToEnd, EscapeEndsTheProgramCleanly) { RunExampleAndClose(EscapeKey); }

// ---------------------------------------------------------------- The window calls, seen by the X server
//
// The engine runs in this process on a virtual X server; the window it makes is looked at
// through a connection of the test's own, as a window manager would (there is none, so
// positions and sizes are exactly what was asked for).

namespace {

class XWindowTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (!OnPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(Server.Start()) << "the virtual X server did not start";
    setenv("DISPLAY", Server.Name().c_str(), 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    Probe = OpenXWindowProbe(Server.Name().c_str());
    ASSERT_NE(nullptr, Probe);
  }
  void TearDown() override {
    EngineTest::TearDown();
    CloseXWindowProbe(Probe);
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    unsetenv("DISPLAY");
    SetWindowExplicitSize(0, 0);
    SetWindowSizable(0);
    SetWindowStartHidden(0);
    SetWindowStartMinimised(0);
    SetMainWindowText("Ulmox");
  }
  // Waits, up to ten seconds of real time, until the X server reports what is wanted.
  bool Eventually(const std::function<bool()>& holds) {
    for (int i = 0; i < 1000; ++i) {
      SyncXWindowProbe(Probe);
      if (holds()) return true;
      PumpWindowMessages();  // the engine's own connection sends what it has queued
      usleep(10000);
    }
    return holds();
  }
  static std::string Utf8(const char8_t* text) { return reinterpret_cast<const char*>(text); }

  VirtualDisplay Server;
  XWindowProbe* Probe = nullptr;
};

}  // namespace

// The title is the program's text (Shift-JIS in the engine) as UTF-8, at start-up and when
// it changes while the window is open.
TEST_F(XWindowTest, TitleAtStartAndWhenChanged) {
  ASSERT_EQ(0, SetMainWindowText("ケルバス 1"));
  Start();
  unsigned long w = EngineXWindow();
  ASSERT_NE(0u, w);
  EXPECT_TRUE(Eventually([&] { return WindowTitle(Probe, w) == Utf8(u8"ケルバス 1"); })) << WindowTitle(Probe, w);
  ASSERT_EQ(0, SetMainWindowText("二回目の題"));
  EXPECT_TRUE(Eventually([&] { return WindowTitle(Probe, w) == Utf8(u8"二回目の題"); })) << WindowTitle(Probe, w);
  EXPECT_EQ(-1, SetMainWindowText(nullptr));
}

// Size and position: the client area is the screen's size, centred, unless the program gives
// a size or a position; a size given while the window is open resizes it.
TEST_F(XWindowTest, ExplicitSizeAndPosition) {
  Start();
  unsigned long w = EngineXWindow();
  ASSERT_NE(0u, w);
  int x = 0, y = 0, width = 0, height = 0;
  EXPECT_TRUE(Eventually([&] {
    WindowGeometry(Probe, w, &x, &y, &width, &height);
    return width == 640 && height == 480 && x == (1024 - 640) / 2 && y == (768 - 480) / 2;
  })) << x << "," << y << " " << width << "x" << height;
  TerminateEngine();

  EXPECT_EQ(-1, SetWindowExplicitSize(-1, 300));
  ASSERT_EQ(0, SetWindowExplicitSize(400, 300));
  ASSERT_EQ(0, SetWindowExplicitPosition(50, 60));
  Start();
  w = EngineXWindow();
  ASSERT_NE(0u, w);
  EXPECT_TRUE(Eventually([&] {
    WindowGeometry(Probe, w, &x, &y, &width, &height);
    return width == 400 && height == 300 && x == 50 && y == 60;
  })) << x << "," << y << " " << width << "x" << height;
  ASSERT_EQ(0, SetWindowExplicitSize(500, 350));
  EXPECT_TRUE(Eventually([&] {
    WindowGeometry(Probe, w, &x, &y, &width, &height);
    return width == 500 && height == 350 && x == 50 && y == 60;
  })) << x << "," << y << " " << width << "x" << height;
  // The frame is shown scaled into the client area it has now.
  EXPECT_EQ(0, PresentScreen());
}

// A window that is not sizable tells the window manager its only size (the smallest and the
// largest are the same); a sizable one does not.
TEST_F(XWindowTest, SizableOrFixedSize) {
  for (int sizable : {0, 1}) {
    SCOPED_TRACE(sizable);
    ASSERT_EQ(0, SetWindowSizable(sizable));
    Start();
    unsigned long w = EngineXWindow();
    ASSERT_NE(0u, w);
    int minWidth = 0, minHeight = 0, maxWidth = 0, maxHeight = 0;
    bool fixed = false;
    Eventually([&] {
      fixed = WindowSizeLimits(Probe, w, &minWidth, &minHeight, &maxWidth, &maxHeight) == 1 && minWidth == 640 &&
              maxWidth == 640 && minHeight == 480 && maxHeight == 480;
      return fixed == !sizable;
    });
    EXPECT_EQ(!sizable, fixed) << "limits " << minWidth << "x" << minHeight << " to " << maxWidth << "x" << maxHeight;
    TerminateEngine();
  }
}

// A hidden start makes the window without showing it; a minimised start shows it and asks
// the window manager to iconify it. Either way the engine runs.
TEST_F(XWindowTest, HiddenAndMinimisedStarts) {
  ASSERT_EQ(0, SetWindowStartHidden(1));
  Start();
  unsigned long w = EngineXWindow();
  ASSERT_NE(0u, w);
  SyncXWindowProbe(Probe);
  EXPECT_FALSE(WindowMapped(Probe, w));
  EXPECT_EQ(0, PumpWindowMessages());
  EXPECT_EQ(0, PresentScreen());
  EXPECT_FALSE(WindowMapped(Probe, w));
  EXPECT_EQ(std::string::npos, Log().find("ウインドウを表示します"));
  TerminateEngine();
  SetWindowStartHidden(0);

  // Shown: the window is mapped and nothing asks to iconify it.
  Start();
  w = EngineXWindow();
  EXPECT_TRUE(Eventually([&] { return WindowMapped(Probe, w); }));
  EXPECT_FALSE(WindowAskedToIconify(Probe, w));
  TerminateEngine();

  ASSERT_EQ(0, SetWindowStartMinimised(1));
  Start();
  w = EngineXWindow();
  ASSERT_NE(0u, w);
  EXPECT_TRUE(Eventually([&] { return WindowAskedToIconify(Probe, w); }));
  EXPECT_EQ(1, IsWindowMinimised());
}

// The cursor over the window is the system's while visible, and an empty one while hidden.
TEST_F(XWindowTest, MouseCursorShownAndHidden) {
  Start();
  unsigned long w = EngineXWindow();
  ASSERT_NE(0u, w);
  ASSERT_TRUE(Eventually([&] { return WindowMapped(Probe, w); }));
  MovePointerInto(Probe, w, 320, 240);
  if (CursorHasInk(Probe) == -1) GTEST_SKIP() << "no XFIXES on the virtual X server";
  auto inkedCursor = [&] { return CursorHasInk(Probe) == 1; };
  EXPECT_TRUE(Eventually([&] { return inkedCursor(); })) << "visible at start";
  EXPECT_EQ(0, SetMouseCursorVisible(0));
  EXPECT_TRUE(Eventually([&] { return !inkedCursor(); })) << "hidden";
  EXPECT_EQ(0, SetMouseCursorVisible(1));
  EXPECT_TRUE(Eventually([&] { return inkedCursor(); })) << "shown again";
}

namespace {

// Presses keys on the X server (xdotool, as a user's keyboard would) for a main thread that
// waits in the engine, each only once the engine has taken in the one before (its input
// event queue says so); a press the waiting thread did not see is made again, so that the
// outcome does not depend on how fast either thread runs.
class KeyPresser {
 public:
  KeyPresser(const std::string& display, unsigned long window)
      : Prefix("DISPLAY=" + display + " xdotool "), Window(std::to_string(window)) {}
  ~KeyPresser() { Join(); }
  // Releases `held`, then presses `key` and holds it until Done(); a press made while the
  // wait still saw the held key is released and made again, a few times at most, and when
  // nothing works the window is closed so that the wait ends.
  void Start(const char* held, int heldCode, const char* key, int keyCode) {
    Thread = std::thread([=, this] {
      if (held != nullptr) Send(held, false, heldCode);
      for (int attempt = 1; attempt <= 10 && !Finished.load(); ++attempt) {
        // A release taken in by the same pump as the next press goes unseen; leave the
        // waiting thread longer to look at the keys each time round.
        SleepMs(20 * attempt);
        if (!Send(key, true, keyCode)) break;
        for (int i = 0; i < 2000 && !Finished.load(); ++i) SleepMs(1);
        if (!Send(key, false, keyCode)) break;
      }
      if (!Finished.load()) PushWindowEvent(SDL_WINDOWEVENT_CLOSE);
    });
  }
  void Done() { Finished = true; }
  void Join() {
    Finished = true;
    if (Thread.joinable()) Thread.join();
  }
  // Presses or releases the key and waits (bounded) until the engine has taken it in.
  bool Send(const char* key, bool down, int keyCode) {
    Run(Prefix + "windowfocus --sync " + Window + (down ? " keydown " : " keyup ") + key);
    int kind = down ? InputEvent_KeyDown : InputEvent_KeyUp;
    for (int i = 0; i < 10000; ++i) {
      InputEvent event;
      while (GetNextInputEvent(&event))
        if (event.Kind == kind && event.KeyCode == keyCode) return true;
      if (Finished.load()) return false;  // the waiting thread pumps no more
      SleepMs(1);
    }
    return false;
  }

 private:
  std::string Prefix, Window;
  std::thread Thread;
  std::atomic<bool> Finished{false};
};

}  // namespace

// WaitForKeyPress waits for every key to be released first, then for a press, and answers
// that key's code: a key held when the wait begins does not count.
TEST_F(XWindowTest, WaitForKeyPressWaitsForReleaseThenAPress) {
  if (!OnPath("xdotool")) GTEST_SKIP() << "xdotool is not installed";
  Start();
  unsigned long w = EngineXWindow();
  ASSERT_NE(0u, w);
  ASSERT_TRUE(Eventually([&] { return WindowMapped(Probe, w); }));
  KeyPresser presser(Server.Name(), w);
  // A held before the wait: taken in by the pump on this thread.
  std::thread hold([&] { presser.Send("a", true, KeyA); });
  bool down = Eventually([&] { return IsKeyDown(KeyA) == 1; });
  hold.join();
  ASSERT_TRUE(down) << "the key pressed on the X server never reached the engine";
  presser.Start("a", KeyA, "b", KeyB);
  int result = WaitForKeyPress();
  presser.Done();
  presser.Join();
  ::Run("DISPLAY=" + Server.Name() + " xdotool keyup b keyup a");
  EXPECT_EQ(KeyB, result);
}
