// Waiting for the X display to finish a window's frame, apart from the engine's header (the
// X11 headers and Ulmox.h both name a KeyCode).
#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>

void WaitForDisplay(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_X11) XSync(info.info.x11.display, False);
}
