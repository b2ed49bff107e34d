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

#include "TestSupport.h"

// Last: its macros must not meet the test framework's headers.
#include <X11/Xlib.h>

namespace {

bool OnPath(const char* program) {
  const char* path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Waits for a child up to the limit; ends it when it does not finish. -1 when killed.
// Whether the child ended within limitMs; its exit code (or -1 for a signal) in *code.
bool ChildEnded(pid_t child, int limitMs, int* code) {
  int status = 0;
  for (int waited = 0; waited < limitMs; waited += 10) {
    if (waitpid(child, &status, WNOHANG) == child) {
      *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return true;
    }
    usleep(10000);
  }
  return false;
}

int WaitChild(pid_t child, int limitMs) {
  int status = 0;
  for (int waited = 0; waited < limitMs; waited += 10) {
    if (waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    usleep(10000);
  }
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return -1;
}

// Output of a shell command (xdotool), trimmed.
std::string Run(const std::string& command) {
  std::string out;
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[256];
  while (fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
  pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A virtual X server on a free display number, ended with the test.
struct VirtualDisplay {
  pid_t Server = -1;
  int Number = -1;

  // Xvfb picks a free display itself and reports it through a pipe, so that suites
  // running side by side never race for one number.
  bool Start() {
    int report[2];
    if (pipe(report) != 0) return false;
    Server = fork();
    if (Server == 0) {
      close(report[0]);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      std::string fd = std::to_string(report[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "1024x768x24",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(report[1]);
    if (Server < 0) {
      close(report[0]);
      return false;
    }
    std::string text;
    pollfd wait = {report[0], POLLIN, 0};
    while (text.find('\n') == std::string::npos && poll(&wait, 1, 10000) == 1) {
      char buffer[16];
      ssize_t got = read(report[0], buffer, sizeof(buffer));
      if (got <= 0) break;
      text.append(buffer, static_cast<size_t>(got));
    }
    close(report[0]);
    if (text.find('\n') == std::string::npos) return false;
    Number = atoi(text.c_str());
    return true;
  }

  std::string Name() const { return ":" + std::to_string(Number); }

  ~VirtualDisplay() {
    if (Server > 0) {
      kill(Server, SIGTERM);
      if (WaitChild(Server, 5000) == -1) kill(Server, SIGKILL);
    }
  }
};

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

  pid_t program = fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    if (chdir(folder.c_str()) != 0) _exit(126);
    setenv("DISPLAY", display.Name().c_str(), 1);
    unsetenv("SDL_VIDEODRIVER");
    setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    setenv("LSAN_OPTIONS", ("suppressions=" + suppressions).c_str(), 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    int errors = open((folder + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (errors >= 0) dup2(errors, 2);
    execl(ULMOX_EXAMPLE_WINDOW, "example_window", static_cast<char*>(nullptr));
    _exit(127);
  }

  std::string prefix = "DISPLAY=" + display.Name() + " xdotool ";
  std::string window;
  for (int waited = 0; waited < 20000 && window.empty(); waited += 50) {
    window = Run(prefix + "search --name '^Ulmox$'");
    if (window.empty()) usleep(50000);
  }
  if (window.empty()) {
    WaitChild(program, 0);
    RemoveTree(folder);
    FAIL() << "the window did not appear";
  }
  window = window.substr(0, window.find('\n'));
  EXPECT_NE(std::string::npos, Run(prefix + "getwindowgeometry " + window).find("Geometry: 640x480"));

  int exitCode = -1;
  if (way == CloseBox) {
    EXPECT_TRUE(SendCloseBox(display.Name(), std::stoul(window)));
    exitCode = WaitChild(program, 20000);
  } else {
    // Held for a few frames, as a hand would: a tap shorter than a frame may fall between
    // two samples of the keyboard. The window shows before start-up has finished, and a
    // press that comes and goes before the first frame is never seen: press again until
    // the program ends.
    bool ended = false;
    for (int attempt = 0; attempt < 10 && !ended; ++attempt) {
      Run(prefix + "windowfocus --sync " + window + " keydown Escape sleep 0.2 keyup Escape");
      ended = ChildEnded(program, 2000, &exitCode);
    }
    if (!ended) exitCode = WaitChild(program, 1000);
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
