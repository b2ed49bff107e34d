// ----------------------------------------------------------------------------
// Scenes - which scene each request makes.
// ----------------------------------------------------------------------------
#include "Scenes.h"

#include "Game.h"
#include "Menu.h"

// Any request other than SceneRequest_Game gives a menu. The caller owns the new scene; SceneMgr
// deletes it.
Task* MakeGameScene(SceneMgr* owner, int request) {
  if (request == SceneRequest_Game) return new Game(owner);
  return new Menu(owner);
}
