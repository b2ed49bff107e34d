// ----------------------------------------------------------------------------
// GameEntry - the game's start, frame loop and end, for the program's main to call.
// ----------------------------------------------------------------------------
#pragma once

#include "SceneMgr.h"

// Starts the engine windowed, runs the frame loop with the scenes the factory makes, shuts
// the engine down and returns 0 (the program's exit code), also when start-up failed.
int RunGame(SceneFactory factory);
