// Engine start-up and shut-down, the public-call lock, and the double-launch check.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "EngineFixture.h"
#include "UmEngine.h"
#include "UmLog.h"
#include "UmWindow.h"

TEST_F(EngineTest, StartAndEndWriteTheirStepsInOrder) {
  Start();
  EXPECT_EQ(1, IsEngineInitialised());
  EXPECT_EQ(0, InitializeEngine());  // a second start changes nothing
  std::string afterStart = Log();
  EXPECT_EQ(0, TerminateEngine());
  EXPECT_EQ(0, IsEngineInitialised());
  std::string log = Log();
  EXPECT_EQ(-1, FindInOrder(log, {"システムの情報を出力します", "ＵＭライブラリ Ver", "論理プロセッサの数 : ", "ＯＳ  ",
                                  "メモリ総量:", "タイマーの精度を検査します", "ソフトの二重起動検査... 二重起動はされていませんでした",
                                  "ウインドウモード起動用のウインドウを作成します", "ウインドウの作成に成功しました",
                                  "ウインドウを表示します", "入力関連の初期化をしました", "画面のフォーマットは D3DFMT_X8R8G8B8 です",
                                  "最大テクスチャサイズ　幅:4096 高さ:4096", "Ｚバッファを作成します.... 成功",
                                  "Direct3DDevice9 の解放 2", "入力関連の終了処理... 完了", "ウインドウを閉じようとしています",
                                  "ウインドウが破棄されようとしています", "ソフトを終了する準備が整いました", "Alloc memory dump", "Total size:0(0.000kb)  Alloc num:0"}));
  // The second start wrote nothing.
  EXPECT_EQ(1u, CountOccurrences(afterStart, "システムの情報を出力します"));
  // One line end after the pad count, as after every other line.
  size_t pads = log.find("パッドの数は ");
  ASSERT_NE(std::string::npos, pads);
  size_t end = log.find("\r\n", pads);
  ASSERT_NE(std::string::npos, end);
  EXPECT_NE(0, log.compare(end, 4, "\r\n\r\n")) << log.substr(pads, end + 4 - pads);
}

TEST_F(EngineTest, RunWithoutWindowMakesNoWindow) {
  struct Back {
    ~Back() { SetRunWithoutWindow(0); }
  } back;
  ASSERT_EQ(0, SetRunWithoutWindow(1));
  Start();
  EXPECT_EQ(-1, SetRunWithoutWindow(0));  // not while the engine runs
  EXPECT_EQ(0, HasMainWindow());
  EXPECT_EQ(nullptr, SdlMainWindow());
  EXPECT_EQ(0u, SDL_WasInit(SDL_INIT_VIDEO));
  EXPECT_EQ(0, PumpWindowMessages());
  unsigned char keys[256];
  EXPECT_EQ(0, ReadAllKeyStates(keys));
  EXPECT_EQ(0, TerminateEngine());
  std::string log = Log();
  EXPECT_EQ(std::string::npos, log.find("ウインドウ")) << "no line about a window";
  EXPECT_EQ(std::string::npos, log.find("二重起動"));
  EXPECT_EQ(-1, FindInOrder(log, {"タイマーの精度を検査します", "入力関連の初期化をしました", "入力関連の終了処理... 完了",
                                  "Total size:0(0.000kb)  Alloc num:0"}));
}

// Without input, start-up leaves the keyboard, pads and mouse alone; the first key query
// starts them then.
TEST_F(EngineTest, RunWithoutInputLeavesInputToTheFirstQuery) {
  struct Back {
    ~Back() { SetRunWithoutInput(0); }
  } back;
  for (int without : {0, 1}) {
    ASSERT_EQ(0, SetRunWithoutInput(without));
    Start();
    EXPECT_EQ(-1, SetRunWithoutInput(1 - without));  // not while the engine runs
    auto inputStarted = [this] {
      std::string log = Log();
      size_t lastStart = log.rfind("タイマーの精度を検査します");
      return lastStart != std::string::npos && log.find("入力関連の初期化をしました", lastStart) != std::string::npos;
    };
    EXPECT_EQ(!without, inputStarted()) << without;
    IsKeyDown(KeyA);
    EXPECT_TRUE(inputStarted()) << without;
    PushKey(SDL_SCANCODE_A, true);
    NextMillisecond();
    EXPECT_EQ(1, IsKeyDown(KeyA)) << without;
    PushKey(SDL_SCANCODE_A, false);
    EXPECT_EQ(0, TerminateEngine());
  }
}

// The texts of the log's lines (stamp and indentation taken off); an empty text stands for a
// line that has nothing after its stamp, "<no stamp>" for a line without one.
std::vector<std::string> LogLineTexts(const std::string& log) {
  std::vector<std::string> texts;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find("\r\n", at);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(at, end - at);
    at = end + 2;
    size_t digits = line.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string::npos || line[digits] != ':') {
      texts.push_back("<no stamp>" + line);
      continue;
    }
    size_t text = line.find_first_not_of('\t', digits + 1);
    texts.push_back(text == std::string::npos ? std::string() : line.substr(text));
  }
  return texts;
}

// Each failure's messages start lines of their own, in order, and no write leaves an empty
// line behind (the start-up lines included).
TEST_F(EngineTest, FailureMessagesEachEndTheirOwnLine) {
  Start();
  const std::string garbage = "this is neither a sound nor a picture, only some words";
  WriteWholeFile(Folder + "/garbage.wav", garbage);
  static const char brokenPng[] = "\x89PNG\r\n\x1a\n garbage";
  WriteWholeFile(Folder + "/broken.png", std::string(brokenPng, sizeof(brokenPng) - 1));
  const std::string wav = Folder + "/garbage.wav", png = Folder + "/broken.png";
  const struct {
    const char* What;
    std::function<int()> Call;
    std::vector<std::string> Lines;
  } cases[] = {
      {"sound from memory", [&] { return LoadSoundFromMemory(garbage.data(), garbage.size(), 1, -1); },
       {"音声ファイルのＰＣＭへの変換に失敗しました"}},
      {"sound from a file", [&] { return LoadSoundFromFile(wav.c_str(), 1, -1); },
       {"音声ファイルのＰＣＭへの変換に失敗しました", "右記の音声ファイルのロードに失敗しました_2：" + wav}},
      {"software sound", [&] { return LoadSoftSoundFromImage(garbage.data(), static_cast<int>(garbage.size())); },
       {"ソフトサウンド用の音声ファイルのＰＣＭへの変換に失敗しました"}},
      {"picture from a file", [&] { return LoadGraphFromFile(png.c_str(), 0); },
       {"右記のグラフィックファイルのロードに失敗しました：" + png}},
      {"picture from memory", [&] { return LoadGraphFromMemory(garbage.data(), garbage.size(), nullptr, 0); },
       {"メモリからの画像データのローができませんでした"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    size_t before = Log().size();
    EXPECT_EQ(-1, c.Call());
    std::vector<std::string> texts = LogLineTexts(Log().substr(before));
    size_t next = 0;
    for (const std::string& want : c.Lines) {
      while (next < texts.size() && texts[next].compare(0, want.size(), want) != 0) ++next;
      ASSERT_LT(next, texts.size()) << "no line starts with " << want << " in:\n" << Log().substr(before);
      EXPECT_EQ(texts[next].find("しました", want.size()), std::string::npos) << "two messages in one line: " << texts[next];
      ++next;
    }
  }
  std::vector<std::string> texts = LogLineTexts(Log());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_FALSE(texts[i].empty()) << "empty line after: " << (i > 0 ? texts[i - 1] : "");
    EXPECT_EQ(texts[i].rfind("<no stamp>", 0), std::string::npos) << texts[i];
  }
}

// Started without a window or without graphics, the engine makes no graphs, and each
// attempt says why in one line.
TEST_F(EngineTest, GraphsWithoutGraphicsSayWhy) {
  const std::string png = Folder + "/picture.png";
  RawImage image = {};
  ASSERT_EQ(0, CreateXrgb8Image(2, 2, &image));
  ASSERT_EQ(0, SaveRawImagePng(png.c_str(), &image, 1));
  std::string bytes = ReadWholeFile(png);
  const struct {
    const char* What;
    std::function<int()> Call;
    std::string Names;
  } calls[] = {
      {"file", [&] { return LoadGraphFromFile(png.c_str(), 0); }, png},
      {"memory", [&] { return LoadGraphFromMemory(bytes.data(), bytes.size(), nullptr, 0); }, "(memory)"},
      {"images", [&] { return CreateGraphFromImages(&image, nullptr); }, "(image)"},
      {"empty", [] { return CreateEmptyGraph(8, 8, 0); }, "(empty)"},
  };
  for (int (*option)(int) : {SetRunWithoutWindow, SetRunWithoutGraphics}) {
    ASSERT_EQ(0, option(1));
    Start();
    for (const auto& c : calls) {
      SCOPED_TRACE(c.What);
      size_t before = Log().size();
      EXPECT_EQ(-1, c.Call());
      std::vector<std::string> texts = LogLineTexts(Log().substr(before));
      ASSERT_EQ(1u, texts.size()) << Log().substr(before);
      EXPECT_EQ("グラフィック機能が初期化されていないため、グラフィックを作成できません：" + c.Names, texts[0]);
    }
    TerminateEngine();
    option(0);
  }
  ReleaseRawImage(&image);
}

TEST_F(EngineTest, TerminateWithoutStartWritesNothing) {
  EXPECT_EQ(0, TerminateEngine());
  EXPECT_EQ("", Log());
}

TEST_F(EngineTest, EngineStartsAgainAfterShutDown) {
  Start();
  EXPECT_EQ(0, TerminateEngine());
  Start();
  EXPECT_EQ(0, PumpWindowMessages());
  EXPECT_EQ(0, PresentScreen());
}

TEST_F(EngineTest, TwentyFourBitRequestIsRefused) {
  SetScreenColorDepth(24);
  EXPECT_EQ(-1, InitializeEngine());
  SetScreenColorDepth(0);
  EXPECT_NE(std::string::npos, Log().find("ＵＭライブラリは２４ビットカラーモードに対応していません"));
  EXPECT_EQ(0, IsEngineInitialised());
  EXPECT_EQ(-1, PresentScreen());
}

TEST_F(EngineTest, NoDisplayFailsWithTheWindowLine) {
  // A display that cannot be reached stands for a machine with no screen (or an X server
  // that refuses the connection for a moment). Asked for X11 by name, or left to choose,
  // the engine must not go on with a window that draws into memory only.
  struct Case {
    const char* Name;
    const char* Driver;  // null: the environment names none
  } cases[] = {{"X11 asked for", "x11"}, {"no driver named", nullptr}};
  const char* saved = getenv("SDL_VIDEODRIVER");
  std::string keep = saved != nullptr ? saved : "";
  const char* display = getenv("DISPLAY");
  std::string keepDisplay = display != nullptr ? display : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A console display device would be a real screen to fall back to.
    if (c.Driver == nullptr && access("/dev/dri", F_OK) == 0) continue;
    if (c.Driver != nullptr) setenv("SDL_VIDEODRIVER", c.Driver, 1);
    else unsetenv("SDL_VIDEODRIVER");
    setenv("DISPLAY", ":32761", 1);
    unsetenv("WAYLAND_DISPLAY");
    EXPECT_EQ(-1, InitializeEngine());
    if (saved != nullptr) setenv("SDL_VIDEODRIVER", keep.c_str(), 1);
    else unsetenv("SDL_VIDEODRIVER");
    if (display != nullptr) setenv("DISPLAY", keepDisplay.c_str(), 1);
    else unsetenv("DISPLAY");
    std::string log = Log();  // each start begins the log anew
    EXPECT_NE(std::string::npos, log.find("ウインドウの作成に失敗しました"));
    EXPECT_EQ(std::string::npos, log.find("ウインドウの作成に成功しました"));
    // The failure path shut down what had started and listed no leaked block.
    EXPECT_NE(std::string::npos, log.find("Total size:0(0.000kb)  Alloc num:0"));
    EXPECT_EQ(-1, PresentScreen());
    EXPECT_EQ(-1, PumpWindowMessages());
  }
}

// ---------------------------------------------------------------- ApiLock

TEST(EngineApiLock, IsRecursiveForItsHolder) {
  EXPECT_EQ(0, EnterApiLock());
  EXPECT_EQ(0, EnterApiLock());
  EXPECT_EQ(2, GetApiLockDepth());
  // The pump takes it too, from inside, and gives it back.
  PumpWindowMessages();
  EXPECT_EQ(2, GetApiLockDepth());
  LeaveApiLock();
  EXPECT_EQ(1, GetApiLockDepth());
  LeaveApiLock();
  EXPECT_EQ(0, GetApiLockDepth());
  std::atomic<int> taken{0};
  std::thread other([&] {
    EnterApiLock();
    taken = 1;
    LeaveApiLock();
  });
  other.join();
  EXPECT_EQ(1, taken.load());
}

TEST(EngineApiLock, WaitersAreServedInArrivalOrder) {
  EnterApiLock();
  std::vector<int> order;
  std::atomic<int> recorded{0};
  auto waiter = [&](int id) {
    EnterApiLock();
    order.push_back(id);  // under the lock
    ++recorded;
    LeaveApiLock();
  };
  std::vector<std::thread> threads;
  for (int id = 0; id < 4; ++id) {
    threads.emplace_back(waiter, id);
    while (GetApiLockWaiterCount() < id + 1) std::this_thread::yield();
  }
  LeaveApiLock();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), order);
  EXPECT_EQ(0, GetApiLockWaiterCount());
}

// ---------------------------------------------------------------- Double launch

// Runs only as the second process of the test below.
TEST(EngineDoubleLaunch, SecondProcessPart) {
  const char* className = getenv("ULMOX_SECOND_CLASS");
  const char* folder = getenv("ULMOX_SECOND_FOLDER");
  if (className == nullptr || folder == nullptr) GTEST_SKIP() << "started by EngineDoubleLaunch.SecondInstanceIsRefused";
  SetLogFolder(folder);
  SetMainWindowClassName(className);
  ChangeWindowMode(1);
  EXPECT_EQ(-1, InitializeEngine());
  EXPECT_EQ(-1, PumpWindowMessages());
  TerminateEngine();
}

TEST(EngineDoubleLaunch, SecondInstanceIsRefused) {
  std::string first = MakeTempDirectory("ulmox-first-");
  std::string second = MakeTempDirectory("ulmox-second-");
  std::string className = TestClassName("double");
  setenv("XDG_RUNTIME_DIR", first.c_str(), 1);  // the marker's folder, shared with the child
  SetLogFolder(first.c_str());
  SetMainWindowClassName(className.c_str());
  ChangeWindowMode(1);
  SetWaitVSync(0);
  ASSERT_EQ(0, InitializeEngine());

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("ULMOX_SECOND_CLASS", className.c_str(), 1);
    setenv("ULMOX_SECOND_FOLDER", second.c_str(), 1);
    execl("/proc/self/exe", "second", "--gtest_filter=EngineDoubleLaunch.SecondProcessPart", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = -1;
  for (int i = 0; i < 3000; ++i) {  // 30 s at most, then the child is ended
    if (waitpid(child, &status, WNOHANG) == child) break;
    usleep(10000);
    if (i == 2999) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
    }
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string log = ReadWholeFile(second + "/Log.txt");
  EXPECT_NE(std::string::npos, log.find("ソフトの二重起動検査... 二重起動されています、ソフトを終了します"));
  EXPECT_EQ(std::string::npos, log.find("ウインドウの作成に成功しました"));

  // The first instance goes on undisturbed.
  EXPECT_EQ(0, PumpWindowMessages());
  EXPECT_EQ(0, PresentScreen());
  TerminateEngine();
  SetLogFolder("");
  RemoveTree(first);
  RemoveTree(second);
}

// Holds the marker through a file of its own, as another process would.
static int HoldMarker(const std::string& className) {
  const char* folder = getenv("XDG_RUNTIME_DIR");
  std::string path = std::string(folder != nullptr && folder[0] != '\0' ? folder : "/tmp") + "/ulmox-" + className + ".lock";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(EngineDoubleLaunch, MarkerHeldElsewhereDecidesByPermission) {
  struct Case {
    int allowed;
    int result;
    const char* line;
  };
  const Case cases[] = {
      {0, -1, "二重起動されています、ソフトを終了します"},
      {1, 0, "二重起動されていますが続行します"},
  };
  for (const Case& c : cases) {
    std::string folder = MakeTempDirectory("ulmox-marker-");
    std::string className = TestClassName("marker");
    setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    int fd = HoldMarker(className);
    ASSERT_GE(fd, 0);
    SetLogFolder(folder.c_str());
    SetMainWindowClassName(className.c_str());
    ChangeWindowMode(1);
    SetWaitVSync(0);
    SetDoubleLaunchAllowed(c.allowed);
    EXPECT_EQ(c.result, InitializeEngine()) << "allowed " << c.allowed;
    TerminateEngine();
    SetDoubleLaunchAllowed(0);
    close(fd);
    EXPECT_NE(std::string::npos, ReadWholeFile(folder + "/Log.txt").find(c.line)) << "allowed " << c.allowed;
    SetLogFolder("");
    RemoveTree(folder);
  }
}

TEST_F(EngineTest, FatalErrorLogsShutsDownAndExitsWithMinusOne) {
  // The engine starts inside the child: its worker threads must exist where it ends.
  EXPECT_EXIT(
      {
        Start();
        FatalErrorFormat("致命的なエラー %d", 7);
      },
      ::testing::ExitedWithCode(255), "");
  std::string log = Log();
  EXPECT_EQ(-1, FindInOrder(log, {"致命的なエラー 7\r\n", "Direct3DDevice9 の解放 2", "Alloc memory dump"}));
}
