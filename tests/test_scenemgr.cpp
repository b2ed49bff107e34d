// The scene manager: key tracker, scene switching and the frame loop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EngineFixture.h"
#include "GameEntry.h"
#include "SceneMgr.h"

namespace {

// Drives SceneMgr with a scripted scene and judges it by the strings the scene adds to one shared
// list, in the order things happen. The first tests feed key tables and call Update and Draw
// themselves; the later ones hand the scene factory to RunGame and let the real loop run. The
// script sits in static members that outlast a scene, so SetUp resets them and the list before
// each test.
std::vector<std::string> Events;

// A scene that records its life and acts on a script of frames.
class ScriptedScene : public Task {
 public:
  ScriptedScene(SceneMgr* owner, int kind) : Task(owner), Kind(kind) { Events.push_back("make " + std::to_string(Kind)); }
  ~ScriptedScene() override { Events.push_back("end " + std::to_string(Kind)); }
  int Update() override {
    ++Updates;
    Events.push_back("update " + std::to_string(Kind));
    // Updates counts per scene from 1, so 0 never matches. The script is static: a scene made
    // after a switch would ask again on its own first update unless the test sets RequestOnUpdate
    // back to 0.
    if (RequestOnUpdate == Updates) Owner->RequestScene(Request);
    if (CloseOnUpdate == Updates) PushWindowEvent(SDL_WINDOWEVENT_CLOSE);
    return 0;
  }
  void Draw() override { Events.push_back("draw " + std::to_string(Kind)); }

  int Kind;
  int Updates = 0;
  static int RequestOnUpdate, Request, CloseOnUpdate;
};
int ScriptedScene::RequestOnUpdate = 0;
int ScriptedScene::Request = SceneRequest_None;
int ScriptedScene::CloseOnUpdate = 0;

Task* MakeScripted(SceneMgr* owner, int request) { return new ScriptedScene(owner, request); }

void Frame(SceneMgr& manager, std::initializer_list<int> down) {
  unsigned char states[256] = {};
  for (int code : down) states[code] = 1;
  manager.ApplyKeyStates(states);
}

class SceneMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Events.clear();
    ScriptedScene::RequestOnUpdate = 0;
    ScriptedScene::Request = SceneRequest_None;
    ScriptedScene::CloseOnUpdate = 0;
  }
};

}  // namespace

TEST_F(SceneMgrTest, KeyTracker) {
  SceneMgr manager(MakeScripted);
  // Two keys in one frame: the higher code is the new one.
  Frame(manager, {KeyW, KeyS});
  EXPECT_EQ(1, manager.KeyFrames(KeyW));
  EXPECT_EQ(KeyS, manager.TakeNewKey());
  EXPECT_EQ(0, manager.TakeNewKey());
  // Held: counted up, never new again.
  Frame(manager, {KeyW, KeyS});
  EXPECT_EQ(2, manager.KeyFrames(KeyS));
  EXPECT_EQ(0, manager.TakeNewKey());
  // Released: back to 0.
  Frame(manager, {KeyW});
  EXPECT_EQ(0, manager.KeyFrames(KeyS));
  // W was down in three frames running; letting S go does not disturb its count.
  EXPECT_EQ(3, manager.KeyFrames(KeyW));
  // An untaken press stays until taken, frames later, unless a newer one replaces it.
  Frame(manager, {KeyEnter});
  Frame(manager, {});
  Frame(manager, {});
  EXPECT_EQ(KeyEnter, manager.TakeNewKey());
  Frame(manager, {KeyEnter});
  Frame(manager, {KeyEscape});
  EXPECT_EQ(KeyEscape, manager.TakeNewKey());
  // The codes just outside the 256-entry table answer 0, like a key that is up.
  EXPECT_EQ(0, manager.KeyFrames(-1));
  EXPECT_EQ(0, manager.KeyFrames(256));
}

TEST_F(SceneMgrTest, HeldKeyIsNotNewInTheNextScene) {
  SceneMgr manager(MakeScripted);
  Frame(manager, {KeyEnter});
  EXPECT_EQ(KeyEnter, manager.TakeNewKey());
  ScriptedScene::RequestOnUpdate = 1;
  ScriptedScene::Request = SceneRequest_Game;
  // This update only takes the request; the old scene stays until the next one. Enter's count goes
  // on across the switch, so the key has to be let go once before it can be new again.
  manager.Update();
  ScriptedScene::RequestOnUpdate = 0;
  manager.Update();  // the game scene starts here
  Frame(manager, {KeyEnter});
  EXPECT_EQ(0, manager.TakeNewKey());
  Frame(manager, {});
  Frame(manager, {KeyEnter});
  EXPECT_EQ(KeyEnter, manager.TakeNewKey());
}

TEST_F(SceneMgrTest, SwitchDestroysTheOldSceneBeforeMakingTheNew) {
  {
    SceneMgr manager(MakeScripted);
    ScriptedScene::RequestOnUpdate = 1;
    ScriptedScene::Request = SceneRequest_Game;
    EXPECT_EQ(0, manager.Update());
    manager.Draw();
    ScriptedScene::RequestOnUpdate = 0;
    EXPECT_EQ(0, manager.Update());
    manager.Draw();
  }
  // The frame that asks for the switch is still drawn, and the switch opens the next Update. The
  // inner block destroys the manager before this check, which gives the last "end 1".
  EXPECT_EQ((std::vector<std::string>{"make 0", "update 0", "draw 0", "end 0", "make 1", "update 1", "draw 1", "end 1"}),
            Events);
}

// Runs the real entry sequence on a headless engine.
class GameLoopTest : public SceneMgrTest {
 protected:
  void SetUp() override {
    SceneMgrTest::SetUp();
    Folder = MakeTempDirectory("ulmox-loop-");
    SetLogFolder(Folder.c_str());
    setenv("XDG_RUNTIME_DIR", Folder.c_str(), 1);
    SetMainWindowClassName(TestClassName("loop").c_str());
  }
  void TearDown() override {
    SetLogFolder("");
    RemoveTree(Folder);
  }
  std::string Folder;
};

TEST_F(GameLoopTest, QuitEndsTheLoopWithoutADraw) {
  ScriptedScene::RequestOnUpdate = 1;
  ScriptedScene::Request = SceneRequest_Quit;
  EXPECT_EQ(0, RunGame(MakeScripted));
  // The frame that asked to quit still gets its draw; after it the scene sees no further update or
  // draw.
  EXPECT_EQ((std::vector<std::string>{"make 0", "update 0", "draw 0", "end 0"}), Events);
  EXPECT_NE(std::string::npos, ReadWholeFile(Folder + "/Log.txt").find("Total size:0(0.000kb)  Alloc num:0"));
}

TEST_F(GameLoopTest, ClosingTheWindowEndsTheLoopBeforeTheNextUpdate) {
  ScriptedScene::CloseOnUpdate = 2;
  EXPECT_EQ(0, RunGame(MakeScripted));
  // The close event is pushed inside the second update, yet that frame is still drawn; the loop
  // ends before a third update.
  EXPECT_EQ((std::vector<std::string>{"make 0", "update 0", "draw 0", "update 0", "draw 0", "end 0"}), Events);
}
