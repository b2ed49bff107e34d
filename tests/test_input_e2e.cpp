// End to end: input events under a virtual X server. The input example prints every event it
// takes; 20 quick taps of P and 5 mouse clicks sent from outside with xdotool must all come
// out, in order, however many of them fall between two frames.
#include <gtest/gtest.h>
#include <time.h>

#include <sstream>
#include <string>
#include <vector>

#include "E2eSupport.h"
#include "TestSupport.h"

namespace {

long long NowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The events of the example's output: "key-down P", "button-up 1 at 100,120", ...
std::vector<std::string> EventsOf(const std::string& output) {
  std::vector<std::string> events;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    size_t space = line.find(' ');
    if (line.find("lost") != std::string::npos) events.push_back(line);
    bool event = line.find("key-") != std::string::npos || line.find("button-") != std::string::npos;
    if (space != std::string::npos && event) events.push_back(line.substr(space + 1));
  }
  return events;
}

size_t Count(const std::vector<std::string>& events, const std::string& event) {
  size_t n = 0;
  for (const std::string& e : events) n += e == event;
  return n;
}

}  // namespace

TEST(InputEndToEnd, QuickTapsAndClicksAllArriveInOrder) {
  if (!OnPath("Xvfb") || !OnPath("xdotool")) GTEST_SKIP() << "Xvfb or xdotool is not installed";
  VirtualDisplay display;
  ASSERT_TRUE(display.Start()) << "the virtual X server did not start";
  std::string folder = MakeTempDirectory("ulmox-input-e2e-");
  std::string suppressions = SourceDirectory() + "/tests/lsan.supp";
  std::string prefix = "DISPLAY=" + display.Name() + " xdotool ";
  pid_t program = -1;
  // The title shows the pad state once the frame loop runs, and with it the event queue.
  std::string window =
      LaunchAndWaitForWindow(ULMOX_EXAMPLE_INPUT, display.Name(), folder, suppressions, "^pad ", &program, true);
  if (window.empty()) {
    RemoveTree(folder);
    FAIL() << "the window did not appear (see the e2e lines above)";
  }

  std::string taps;
  for (int i = 0; i < 20; ++i) taps += " p";
  ::Run(prefix + "windowfocus --sync " + window + " key --delay 5" + taps);
  ::Run(prefix + "mousemove --window " + window + " 100 120 click --repeat 5 --delay 20 1");

  std::vector<std::string> events;
  for (long long deadline = NowMs() + 30000; NowMs() < deadline; usleep(50000)) {
    events = EventsOf(ReadWholeFile(folder + "/stdout.txt"));
    if (Count(events, "key-up P") >= 20 && Count(events, "button-up 1 at 100,120") >= 5) break;
  }
  int exitCode = EndWithHeldEscape(display.Name(), window, program);
  EXPECT_EQ(0, exitCode) << ReadWholeFile(folder + "/stderr.txt");

  std::vector<std::string> keys, buttons;
  for (const std::string& e : events) {
    if (e.find("lost") != std::string::npos) ADD_FAILURE() << e;
    if (e == "key-down P" || e == "key-up P") keys.push_back(e);
    else if (e.find("key-down P") == 0) ADD_FAILURE() << "unexpected: " << e;  // a repeat
    if (e.find("button-") == 0) buttons.push_back(e);
  }
  std::vector<std::string> expectedKeys, expectedButtons;
  for (int i = 0; i < 20; ++i) {
    expectedKeys.push_back("key-down P");
    expectedKeys.push_back("key-up P");
  }
  for (int i = 0; i < 5; ++i) {
    expectedButtons.push_back("button-down 1 at 100,120");
    expectedButtons.push_back("button-up 1 at 100,120");
  }
  EXPECT_EQ(expectedKeys, keys) << ReadWholeFile(folder + "/stdout.txt");
  EXPECT_EQ(expectedButtons, buttons) << ReadWholeFile(folder + "/stdout.txt");
  // The taps were sent before the clicks and come out before them.
  size_t lastTap = 0, firstClick = events.size();
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i] == "key-up P") lastTap = i;
    if (events[i].find("button-") == 0 && firstClick == events.size()) firstClick = i;
  }
  EXPECT_LT(lastTap, firstClick);
  RemoveTree(folder);
}
