// ----------------------------------------------------------------------------
// UmInput - the keyboard state in key codes, refreshed at most once per millisecond;
// joypads, the mouse, and the queue of key and mouse events.
// ----------------------------------------------------------------------------
#pragma once

#include <cstdint>

#include "../Ulmox.h"

int InitializeInput();
// Pads are looked for ahead of InitializeInput while start-up does work that leaves the
// window library alone (the processor clock measurement); Finish waits for the look.
int BeginLookingForPads();
int FinishLookingForPads();
int TerminateInput();
// Refreshes the key state (pumping window messages first when asked); 1 when refreshed.
int RefreshKeyboardState(int pumpFirst);
int IsInputStarted();
// A button press in client pixels, from the window procedure, into the click log.
void NoteMouseClick(int button, int x, int y);
