// ----------------------------------------------------------------------------
// What the SDL back ends share among themselves (never seen by portable code).
// ----------------------------------------------------------------------------
#pragma once

#include <SDL.h>

// The main window, or null.
SDL_Window* SdlMainWindow();
// Key events, as SDL receives them (the window back end watches them), keep the keyboard
// back end's state.
void SdlKeyboardNoteKey(SDL_Scancode scancode, int down);
// The engine key code of an SDL scancode; 0 for keys that have none.
int SdlScancodeToKeyCode(int scancode);
// Mouse events, as SDL receives them, keep the mouse back end's state.
void SdlMouseNoteMotion(int x, int y);
void SdlMouseNoteButton(Uint8 button, int down, int x, int y);
// The PlatformMouseButtonBits bit of an SDL button; 0 for buttons without one.
int SdlMouseButtonBit(Uint8 button);
// While the audio device opens, the sound library's messages are kept from stderr.
void SdlAudioMessagesBegin();
// Ends that; a non-zero result (the open failed) writes SDL's reason and the sound library's
// last message to the log. Answers the result.
int SdlAudioMessagesEnd(int result);
