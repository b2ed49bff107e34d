// The window's message pump: close, activation, the five-message limit, window mode.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "EngineFixture.h"
#include "UmBaseFunc.h"
#include "UmWindow.h"

using WindowTest = EngineTest;

TEST_F(WindowTest, CloseEndsThePumpInTheCallThatDispatchesIt) {
  Start();
  EXPECT_EQ(0, PumpWindowMessages());
  EXPECT_EQ(0, PresentScreen());
  // The two calls above returned 0, so the -1 below comes from this event.
  PushWindowEvent(SDL_WINDOWEVENT_CLOSE);
  EXPECT_EQ(-1, PumpWindowMessages());
  EXPECT_EQ(-1, PresentScreen());
  EXPECT_EQ(-1, PumpWindowMessages());  // quit stays set
  // The log must also show the steps of closing, from the request through the destruction to being
  // ready to end.
  EXPECT_EQ(-1, FindInOrder(Log(), {"ウインドウを閉じようとしています", "ウインドウが破棄されようとしています",
                                    "ソフトを終了する準備が整いました"}));
}

TEST_F(WindowTest, CloseHandledByProgramOnlyRecordsTheRequest) {
  // Set before Start and put back after TerminateEngine, as the setting would otherwise carry over
  // into the next test.
  SetCloseHandledByProgram(1);
  Start();
  PushWindowEvent(SDL_WINDOWEVENT_CLOSE);
  EXPECT_EQ(0, PumpWindowMessages());
  EXPECT_EQ(1, GetWindowCloseRequest(1));
  EXPECT_EQ(0, GetWindowCloseRequest(0));  // reset by the query above
  EXPECT_EQ(0, PresentScreen());
  TerminateEngine();  // shut-down still destroys the window
  SetCloseHandledByProgram(0);
  EXPECT_NE(std::string::npos, Log().find("ウインドウが破棄されようとしています"));
}

TEST_F(WindowTest, DeactivationHoldsTheCallerUntilReactivation) {
  std::vector<int> changes;
  // The callback has no captures, so the vector reaches it through the data pointer. It has to be
  // unregistered before the vector goes out of scope.
  SetActivationCallback([](int active, void* data) { static_cast<std::vector<int>*>(data)->push_back(active); }, &changes);
  Start();
  PushWindowEvent(SDL_WINDOWEVENT_FOCUS_LOST);
  EXPECT_EQ(0, PumpWindowMessages());
  EXPECT_EQ(0, GetWindowActiveFlag());
  EXPECT_EQ(1, ShouldWaitWhileInactive());

  std::atomic<int> reactivated{0};
  // The wait runs on the main thread, so the event that ends it has to come from another one. The
  // flag is set before the event is pushed: a wait that ends on the event finds it at 1, one that
  // returns too early finds 0.
  std::thread other([&] {
    SleepMs(60);
    reactivated = 1;
    PushWindowEvent(SDL_WINDOWEVENT_FOCUS_GAINED);
  });
  WaitWhileInactive();
  // Read before the join. Afterwards the flag would be 1 however early the wait had returned.
  int sawReactivation = reactivated.load();
  other.join();
  EXPECT_EQ(1, sawReactivation);
  EXPECT_EQ(1, GetWindowActiveFlag());
  EXPECT_EQ((std::vector<int>{0, 1}), changes);
  SetActivationCallback(nullptr, nullptr);
  // The argument 1 resets the record after reading it, so the second query gives 0.
  EXPECT_EQ(1, GetWaitedForActivity(1));
  EXPECT_EQ(0, GetWaitedForActivity(0));
}

TEST_F(WindowTest, MinimisedCountsAsInactiveEvenWhenActivated) {
  Start();
  // Dispatched directly: a pump would rightly keep the caller while minimised.
  MainWindowProc(WindowMessage_Size, WindowSize_Minimised, 0);
  EXPECT_EQ(1, ShouldWaitWhileInactive());
  // An activation that arrives minimised counts as inactive.
  EXPECT_EQ(0, HandleActivation(1 | (1 << 16), 0));
  // The low part of the argument asks for activation, but the 1 in bit 16 marks the window as
  // minimised and wins.
  EXPECT_EQ(0, GetWindowActiveFlag());
  // Lifts the wait while the window is still minimised and inactive.
  SetAlwaysRunFlag(1);
  EXPECT_EQ(0, ShouldWaitWhileInactive());
  SetAlwaysRunFlag(0);
  MainWindowProc(WindowMessage_Size, WindowSize_Restored, 0);
  HandleActivation(1, 0);
  EXPECT_EQ(1, GetWindowActiveFlag());
  EXPECT_EQ(0, ShouldWaitWhileInactive());
}

TEST_F(WindowTest, AtMostFiveMessagesPerCall) {
  Start();
  // Handles anything queued during the start, so that the limit of five is counted on the messages
  // posted below.
  PumpWindowMessages();
  for (int i = 0; i < 6; ++i) PostWindowMessage(WindowMessage_MouseWheel, 120, 0);
  PostWindowMessage(WindowMessage_Close, 0, 0);
  // Seven messages are waiting. This call takes five wheel steps, 5 * 120 = 600, and returns 0
  // because the close is still queued.
  EXPECT_EQ(0, PumpWindowMessages());
  int vertical = 0;
  // A last argument of 0 keeps the totals, so the later query gives 6 * 120 = 720 and not just the
  // final step.
  GetMouseWheelTotals(&vertical, nullptr, 0);
  EXPECT_EQ(5 * 120, vertical);
  EXPECT_EQ(-1, PumpWindowMessages());  // the sixth wheel step, then the close
  GetMouseWheelTotals(&vertical, nullptr, 1);
  EXPECT_EQ(6 * 120, vertical);
}

TEST_F(WindowTest, ChangeWindowModeWithTheSameValueWritesOneLine) {
  Start();
  std::string before = Log();
  EXPECT_EQ(0, ChangeWindowMode(1));
  // Only what the log gained since the snapshot counts, as the start may have written similar
  // lines.
  std::string added = Log().substr(before.size());
  EXPECT_EQ(1u, CountOccurrences(added, "ChangeWindowMode実行"));
  EXPECT_EQ(0u, CountOccurrences(added, "ウインドウモードフラグ"));
}

TEST_F(WindowTest, FullScreenAndBackRebuildTheScreen) {
  Start();
  EXPECT_EQ(0, ChangeWindowMode(0));
  // Presenting after each switch shows that the rebuilt screen can be used, not only that the
  // switch reported success.
  EXPECT_EQ(0, PresentScreen());
  EXPECT_EQ(0, ChangeWindowMode(1));
  EXPECT_EQ(0, PresentScreen());
  EXPECT_EQ(-1, FindInOrder(Log(), {"ウインドウモードフラグが倒されました", "ウインドウスタイルをフルスクリーンモード用に変更します... 完了",
                                    "画面モード変更処理を開始します", "画面モード変更処理は正常に終了しました",
                                    "ウインドウモードフラグが立てられました", "ウインドウスタイルをウインドウモード用に変更します... 完了"}));
}

TEST_F(WindowTest, ClientAreaIsScreenSizeTimesFactor) {
  // The factor is set before the start. With a screen of 640 by 480, 640 * 1.5 and 480 * 2.0 both
  // give 960.
  SetWindowSizeFactor(1.5, 2.0);
  Start();
  int width = 0, height = 0;
  GetClientAreaSize(&width, &height);
  SetWindowSizeFactor(1.0, 1.0);
  EXPECT_EQ(960, width);
  EXPECT_EQ(960, height);
  EXPECT_EQ(0, PresentScreen());  // scaled into the larger client area
}

// Accepted values run from 0 to 11, and both neighbours of that range are tried. The last call
// leaves the mode at 0.
TEST(WindowSettings, StyleModeAboveElevenIsRefused) {
  EXPECT_EQ(-1, SetWindowStyleMode(12));
  EXPECT_EQ(-1, SetWindowStyleMode(-1));
  EXPECT_EQ(0, SetWindowStyleMode(11));
  EXPECT_EQ(0, SetWindowStyleMode(0));
}

TEST_F(WindowTest, OtherThreadsDoNotTakeTheWindowsMessages) {
  Start();
  PushWindowEvent(SDL_WINDOWEVENT_CLOSE);
  // Starts at 1, so the 0 checked below must come from the other thread's pump. The join makes it
  // visible here.
  int fromOther = 1;
  std::thread other([&] { fromOther = PumpWindowMessages(); });
  other.join();
  EXPECT_EQ(0, fromOther);
  EXPECT_EQ(-1, PumpWindowMessages());  // the main thread dispatches the close
}

TEST_F(WindowTest, AltEnterTogglesTheModeOnlyWhenAllowed) {
  // -1 stands for a callback that was not called, as the callback itself writes the new mode.
  int switchedTo = -1;
  SetWindowModeSwitchCallback([](int windowed, void* data) { *static_cast<int*>(data) = windowed; }, &switchedTo);
  Start();
  // The refused pass must come first: it expects the window mode still at 1 and switchedTo still
  // at -1, and the allowed pass changes both.
  for (int allowed : {0, 1}) {
    SetWindowModeSwitchAllowed(allowed);
    PushKey(SDL_SCANCODE_RETURN, true, KMOD_LALT);
    PushKey(SDL_SCANCODE_RETURN, false, KMOD_LALT);
    EXPECT_EQ(0, PumpWindowMessages());
    EXPECT_EQ(0, PumpWindowMessages());  // the switch runs at the start of the next pump
    EXPECT_EQ(allowed ? 0 : 1, GetWindowModeFlag()) << "allowed " << allowed;
    EXPECT_EQ(allowed ? 0 : -1, switchedTo) << "allowed " << allowed;
  }
  SetWindowModeSwitchAllowed(0);
  // The callback holds a pointer to a local variable, so it is removed before the test returns.
  SetWindowModeSwitchCallback(nullptr, nullptr);
  ChangeWindowMode(1);
}

// A repaint request (the window uncovered) shows the last frame again, whether the window
// is active or not: there is no pause picture to show instead. The window is larger than
// the screen, so its pixels are not the back buffer's and can be spoilt here.
TEST_F(WindowTest, RepaintShowsTheLastFrameActiveOrNot) {
  SetWindowSizeFactor(2.0, 2.0);
  // A failing ASSERT leaves the test at once. The destructor puts the factor back on that path
  // too, so later tests start at normal size.
  struct FactorBack {
    ~FactorBack() { SetWindowSizeFactor(1.0, 1.0); }
  } factorBack;
  Start();
  ASSERT_EQ(0, SelectDrawTarget(-2));
  SetClearColor(10, 200, 30);
  ASSERT_EQ(0, ClearDrawTarget(nullptr));
  ASSERT_EQ(0, PresentScreen());
  // The surface belongs to the window: it is not freed here, and resizing the window would make
  // the pointer invalid.
  SDL_Surface* shown = SDL_GetWindowSurface(SdlMainWindow());
  ASSERT_NE(nullptr, shown);
  ASSERT_EQ(1280, shown->w);
  // Reads the middle pixel as four bytes. Rows are pitch bytes apart, which may be more than width
  // times 4, and the mask drops the top byte, which holds no colour.
  auto centre = [&] {
    const uint8_t* row = static_cast<const uint8_t*>(shown->pixels) + static_cast<size_t>(shown->h / 2) * shown->pitch;
    uint32_t pixel;
    memcpy(&pixel, row + static_cast<size_t>(shown->w / 2) * 4, 4);
    return pixel & 0xFFFFFF;
  };
  // The clear colour 10, 200, 30 is 0A, C8, 1E in hexadecimal.
  ASSERT_EQ(0x0AC81Eu, centre());
  for (int active : {1, 0}) {
    SCOPED_TRACE(active ? "active" : "inactive");
    HandleActivation(active, 0);
    ASSERT_EQ(active, GetWindowActiveFlag());
    // Magenta differs from the frame's colour, so the check below passes only if the paint message
    // really drew again. Each pass spoils the pixels anew.
    SDL_FillRect(shown, nullptr, SDL_MapRGB(shown->format, 255, 0, 255));
    MainWindowProc(WindowMessage_Paint, 0, 0);
    EXPECT_EQ(0x0AC81Eu, centre());
  }
  HandleActivation(1, 0);
}

// Without the quit message the destroyed window still ends the program: the pump says so
// at once, and the shut-down lines come as always.
TEST_F(WindowTest, NoPostQuitStillEndsTheProgramWhenTheWindowGoes) {
  for (int flag : {0, 1}) {
    SCOPED_TRACE(flag);
    EXPECT_EQ(0, SetNoPostQuitOnDestroy(flag));
    Start();
    PushWindowEvent(SDL_WINDOWEVENT_CLOSE);
    EXPECT_EQ(-1, PumpWindowMessages());
    EXPECT_EQ(1, IsWindowQuit());
    EXPECT_EQ(-1, PresentScreen());
    EXPECT_EQ(-1, PumpWindowMessages());
    EXPECT_EQ(0, TerminateEngine());
    EXPECT_EQ(-1, FindInOrder(Log(), {"ウインドウが破棄されようとしています", "ソフトを終了する準備が整いました"}));
  }
  SetNoPostQuitOnDestroy(0);
}

// A window that closes ends WaitForKeyPress with 0 (its key path runs on a real X server,
// in the end-to-end suite: keys pushed from a second thread would race the key state).
TEST_F(WindowTest, WaitForKeyPressEndsWhenTheWindowCloses) {
  Start();
  PushWindowEvent(SDL_WINDOWEVENT_CLOSE);
  EXPECT_EQ(0, WaitForKeyPress());
}
