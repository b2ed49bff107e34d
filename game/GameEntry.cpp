// ----------------------------------------------------------------------------
// GameEntry - start-up, the frame loop and shut-down.
//
// Each frame: present what the last pass drew, pump window messages, clear, sample the
// keys, update, draw. The first non-zero engine result ends the loop, and so does a quit
// request reaching the scene manager.
// ----------------------------------------------------------------------------
#include "GameEntry.h"

#include "Ulmox.h"

int RunGame(SceneFactory factory) {
  ChangeWindowMode(1);
  // A failed start leaves the engine stopped: the first present fails and the loop ends.
  InitializeEngine();
  SelectDrawTarget(DrawTarget_Back);
  SceneMgr* manager = new SceneMgr(factory);
  while (PresentScreen() == 0 && PumpWindowMessages() == 0 && ClearDrawTarget(nullptr) == 0) {
    manager->UpdateKeyTracker();
    if (manager->Update() != 0) break;
    manager->Draw();
  }
  delete manager;
  TerminateEngine();
  return 0;
}
