// ----------------------------------------------------------------------------
// Start-up probe of the peer: SDL2 with a 640 x 480 window and its window surface, one
// filled frame shown with SDL_UpdateWindowSurface. Prints the monotonic clock
// (nanoseconds) right after that, then quits. bench_startup launches it. The surface is
// shown the plain way (no renderer behind it), as the engine shows its frames.
// ----------------------------------------------------------------------------
#include <SDL2/SDL.h>
#include <time.h>

#include <cstdio>

int main() {
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  if (SDL_Init(SDL_INIT_VIDEO) != 0) return 1;
  SDL_Window* window = SDL_CreateWindow("peer", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 640, 480, 0);
  if (window == nullptr) return 1;
  SDL_Surface* surface = SDL_GetWindowSurface(window);
  if (surface == nullptr) return 1;
  SDL_FillRect(surface, nullptr, 0);
  if (SDL_UpdateWindowSurface(window) != 0) return 1;
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  printf("%lld\n", static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec);
  fflush(stdout);
  SDL_DestroyWindow(window);
  SDL_Quit();
  return 0;
}
