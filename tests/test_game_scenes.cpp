// The menu and the match driven key by key through the scene manager, on a headless engine
// (the scenes' files are absent, so their sounds and pictures are simply missing).
#include <gtest/gtest.h>

#include <cstring>

#include "EngineFixture.h"
#include "Game.h"
#include "Menu.h"
#include "SceneMgr.h"
#include "Scenes.h"

namespace {

class SceneTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Start();
    Manager = new SceneMgr(MakeGameScene);
  }
  void TearDown() override {
    delete Manager;
    EngineTest::TearDown();
  }
  // One frame with these keys down (all others up): key tracker, update, draw.
  int Frame(std::initializer_list<int> keys = {}) {
    unsigned char states[256];
    memset(states, 0, sizeof(states));
    for (int k : keys) states[k] = 1;
    Manager->ApplyKeyStates(states);
    int result = Manager->Update();
    if (result == 0) Manager->Draw();
    return result;
  }
  // Press and release.
  void Press(int key) {
    Frame({key});
    Frame();
  }
  Menu* CurrentMenu() { return dynamic_cast<Menu*>(Manager->CurrentScene()); }
  Game* CurrentGame() { return dynamic_cast<Game*>(Manager->CurrentScene()); }
  SceneMgr* Manager = nullptr;
};

TEST_F(SceneTest, MenuSelectionWrapsAndOptionDoesNothing) {
  ASSERT_NE(CurrentMenu(), nullptr);
  EXPECT_EQ(CurrentMenu()->SelectedEntry(), 0);
  Press(KeyW);
  EXPECT_EQ(CurrentMenu()->SelectedEntry(), 3);
  EXPECT_EQ(Menu::Entries()[3].X, 170);
  EXPECT_EQ(Menu::Entries()[0].X, 200);
  Press(KeyS);
  EXPECT_EQ(CurrentMenu()->SelectedEntry(), 0);
  Press(KeyS);
  Press(KeyS);
  Press(KeyEnter);  // Option
  ASSERT_NE(CurrentMenu(), nullptr);
  EXPECT_EQ(CurrentMenu()->SelectedEntry(), 2);
  EXPECT_EQ(CurrentMenu()->Page(), 0);
}

TEST_F(SceneTest, HelpPageOpensAndCloses) {
  Press(KeyS);
  Press(KeyEnter);
  EXPECT_EQ(CurrentMenu()->Page(), 1);
  Press(KeyEnter);
  EXPECT_EQ(CurrentMenu()->Page(), 0);
  Press(KeyEnter);
  EXPECT_EQ(CurrentMenu()->Page(), 1);
  Press(KeyEscape);  // on the help page Escape only goes back
  EXPECT_EQ(CurrentMenu()->Page(), 0);
  EXPECT_EQ(Frame(), 0);
}

TEST_F(SceneTest, SAndEnterTogetherConfirmTheNewSelection) {
  Frame({KeyS, KeyEnter});  // S moves to Help first, Enter then opens it
  EXPECT_EQ(CurrentMenu()->Page(), 1);
}

TEST_F(SceneTest, EscapeOnTheMenuQuitsInTheNextFrame) {
  Frame({KeyEscape});
  EXPECT_EQ(Frame(), -1);
}

TEST_F(SceneTest, AMatchFromStartToClear) {
  Press(KeyEnter);  // GameStart: the match starts in the next frame
  Game* game = CurrentGame();
  ASSERT_NE(game, nullptr);
  game->Secret().SetDigits(1, 2, 3);
  Press(KeyEnter);  // 000 is not judged
  EXPECT_EQ(game->State(), MatchState_Input);
  // Call 321: column 0 up three times, D, up twice, D, up once.
  for (int i = 0; i < 3; ++i) Press(KeyW);
  Press(KeyD);
  Press(KeyW);
  Press(KeyW);
  Press(KeyD);
  Press(KeyW);
  EXPECT_EQ(game->CallDigit(0) * 100 + game->CallDigit(1) * 10 + game->CallDigit(2), 321);
  Press(KeyEnter);
  EXPECT_EQ(game->State(), MatchState_Result);
  EXPECT_EQ(game->LastResult().Eat, 1);
  EXPECT_EQ(game->LastResult().Bite, 2);
  Press(KeyEscape);  // back to editing, the call kept
  EXPECT_EQ(game->State(), MatchState_Input);
  EXPECT_EQ(game->CallDigit(0), 3);
  // Call 123: column 2 is under the cursor.
  Press(KeyS);
  Press(KeyS);  // column 2 holds 1: 1 -> 0 -> 9
  EXPECT_EQ(game->CallDigit(2), 9);
  Press(KeyW);
  Press(KeyW);
  Press(KeyW);
  Press(KeyW);  // 9 -> 0 -> 1 -> 2 -> 3
  Press(KeyA);
  Press(KeyA);  // column 0
  Press(KeyS);
  Press(KeyS);  // 3 -> 1
  EXPECT_EQ(game->CallDigit(0) * 100 + game->CallDigit(1) * 10 + game->CallDigit(2), 123);
  int clearedBefore = Game::ClearCounter();
  Press(KeyEnter);
  EXPECT_EQ(game->State(), MatchState_Clear);
  EXPECT_GT(Game::ClearCounter(), clearedBefore);
  Press(KeyEnter);  // back to the menu in the next frame
  EXPECT_NE(CurrentMenu(), nullptr);
}

TEST_F(SceneTest, CursorAndBackKeys) {
  Press(KeyEnter);
  Game* game = CurrentGame();
  ASSERT_NE(game, nullptr);
  Press(KeyS);  // 0 -> 9
  EXPECT_EQ(game->CallDigit(0), 9);
  Press(KeyW);  // 9 -> 0
  EXPECT_EQ(game->CallDigit(0), 0);
  Press(KeyA);  // column 0 wraps to 2
  EXPECT_EQ(game->Cursor(), 2);
  Press(KeyD);  // column 2 wraps to 0
  EXPECT_EQ(game->Cursor(), 0);
  Press(KeyW);
  Press(KeyBack);  // column 0: zeroed, cursor stays
  EXPECT_EQ(game->CallDigit(0), 0);
  EXPECT_EQ(game->Cursor(), 0);
  Press(KeyA);
  Press(KeyW);
  Press(KeyBack);  // column 2: zeroed, cursor to 1
  EXPECT_EQ(game->CallDigit(2), 0);
  EXPECT_EQ(game->Cursor(), 1);
  Press(KeyF);  // back to the menu
  EXPECT_NE(CurrentMenu(), nullptr);
}

}  // namespace
