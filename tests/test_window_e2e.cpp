// End to end: the window example under a virtual X server. The window is found and closed
// from outside, the program must end with exit code 0, and its Log.txt must end with the
// memory dump listing no block.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "E2eSupport.h"
#include "TestSupport.h"

// Last: its macros must not meet the test framework's headers.
#include <X11/Xlib.h>

namespace {

// What a window manager's close box does: the delete-window protocol message.
bool SendCloseBox(const std::string& display, unsigned long window) {
  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return false;
  XEvent event = {};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  Status sent = XSendEvent(x, window, False, NoEventMask, &event);
  XFlush(x);
  XCloseDisplay(x);
  return sent != 0;
}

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
    EXPECT_TRUE(SendCloseBox(display.Name(), std::stoul(window)));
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
