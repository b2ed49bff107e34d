// ----------------------------------------------------------------------------
// Scenes - the game's scene factory: the menu for request 0, a match for request 1.
// ----------------------------------------------------------------------------
#pragma once

#include "SceneMgr.h"

Task* MakeGameScene(SceneMgr* owner, int request);
