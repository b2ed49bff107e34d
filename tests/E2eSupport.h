// Helpers of the end-to-end suites: a virtual X server, shell commands (xdotool), and
// waiting for the program under test.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

inline bool OnPath(const char* program) {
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

// Whether the child ended within limitMs; its exit code (or -1 for a signal) in *code.
inline bool ChildEnded(pid_t child, int limitMs, int* code) {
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

// Waits for a child up to the limit; ends it when it does not finish. -1 when killed.
inline int WaitChild(pid_t child, int limitMs) {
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
inline std::string Run(const std::string& command) {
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
  // running side by side never race for one number. It must not reset when its last
  // client leaves: every xdotool call is such a client, and a program that connects while
  // the server resets is refused and never shows its window.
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
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-noreset", "-nolisten", "tcp", "-screen", "0", "1024x768x24",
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

// A file's bytes, empty when it cannot be read.
inline std::string ReadWholeFileForE2e(const std::string& path) {
  std::string out;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) out.append(buffer, n);
  fclose(f);
  return out;
}

// Waits up to limitMs of real time for a window whose name matches the pattern (xdotool
// search); the first match's id, or empty when none came or the program ended first.
inline std::string WaitForWindow(const std::string& display, const std::string& pattern, pid_t program, int limitMs) {
  // (<chrono> does not compile with the engine's execution character set.)
  auto nowMs = [] {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
  };
  long long deadline = nowMs() + limitMs;
  while (nowMs() < deadline) {
    std::string found = Run("DISPLAY=" + display + " xdotool search --name '" + pattern + "'");
    if (!found.empty()) return found.substr(0, found.find('\n'));
    int status = 0;
    if (waitpid(program, &status, WNOHANG) == program) return std::string();
    usleep(50000);
  }
  return std::string();
}

// Starts a program in folder (its working directory and XDG_RUNTIME_DIR) on the display,
// with stderr in folder/stderr.txt and stdout in folder/stdout.txt when keepOutput is set;
// the child's pid, or -1.
inline pid_t LaunchOnDisplay(const char* path, const std::string& display, const std::string& folder,
                             const std::string& suppressions, bool keepOutput = false) {
  pid_t child = fork();
  if (child != 0) return child;
  if (chdir(folder.c_str()) != 0) _exit(126);
  setenv("DISPLAY", display.c_str(), 1);
  unsetenv("SDL_VIDEODRIVER");
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  setenv("LSAN_OPTIONS", ("suppressions=" + suppressions).c_str(), 1);
  int out = keepOutput ? open((folder + "/stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)
                       : open("/dev/null", O_WRONLY);
  dup2(out, 1);
  int errors = open((folder + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (errors >= 0) dup2(errors, 2);
  execl(path, path, static_cast<char*>(nullptr));
  _exit(127);
}

// Launches the program and waits up to a minute for its window. A start whose window never
// comes is reported on stderr with the program's own log. The window id, or empty; *child
// is the program started.
inline std::string LaunchAndWaitForWindow(const char* path, const std::string& display, const std::string& folder,
                                          const std::string& suppressions, const std::string& pattern, pid_t* child,
                                          bool keepOutput = false) {
  *child = LaunchOnDisplay(path, display, folder, suppressions, keepOutput);
  if (*child < 0) return std::string();
  std::string window = WaitForWindow(display, pattern, *child, 60000);
  if (!window.empty()) return window;
  WaitChild(*child, 0);
  std::string report = "stderr:\n" + ReadWholeFileForE2e(folder + "/stderr.txt") + "\nLog.txt:\n" +
                       ReadWholeFileForE2e(folder + "/Log.txt");
  fprintf(stderr, "e2e: no window from %s\n%s\n", path, report.c_str());
  return std::string();
}

// Ends a program whose frame loop stops on Escape: the key is held for a few frames, as a
// hand would (a tap shorter than a frame may fall between two samples of the keyboard), and
// pressed again until the program ends, since a press before its first frame is never seen.
// The exit code, or -1 when it did not end.
inline int EndWithHeldEscape(const std::string& display, const std::string& window, pid_t program) {
  int exitCode = -1;
  for (int attempt = 0; attempt < 10; ++attempt) {
    Run("DISPLAY=" + display + " xdotool windowfocus --sync " + window + " keydown Escape sleep 0.2 keyup Escape");
    if (ChildEnded(program, 2000, &exitCode)) return exitCode;
  }
  return WaitChild(program, 1000);
}
