// ----------------------------------------------------------------------------
// UmInput - the keyboard state in key codes, refreshed at most once per millisecond.
// ----------------------------------------------------------------------------
#pragma once

#include <cstdint>

#include "../Ulmox.h"

int InitializeInput();
int TerminateInput();
// Refreshes the key state (pumping window messages first when asked); 1 when refreshed.
int RefreshKeyboardState(int pumpFirst);
int IsInputStarted();
