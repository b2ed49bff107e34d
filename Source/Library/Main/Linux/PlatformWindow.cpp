// ----------------------------------------------------------------------------
// The main window over SDL2: window creation, SDL events turned into the engine's window
// messages, the screen saver, and the double-launch marker (an advisory lock on a file).
// ----------------------------------------------------------------------------
#include "../PlatformWindow.h"

#include "../../Ulmox.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include "../PlatformCharset.h"
#include "../PlatformKeyboard.h"
#include "../PlatformMouse.h"
#include "../UmBaseFunc.h"
#include "SdlShared.h"

namespace {

struct SdlWindowState {
  int VideoStarted;
  SDL_Window* Window;
  int LockDescriptor = -1;
  void (*InputSink)(const PlatformInputEvent* event);
};

SdlWindowState Sdl;

int EngineCodePage() {
  int codePage = GetEngineCodePage();
  return codePage != 0 ? codePage : 932;
}

// Engine text to UTF-8 for SDL; '?' stands for what cannot be converted.
void ToUtf8(const char* text, char* out, size_t outSize) {
  if (PlatformCodePageToUtf8(EngineCodePage(), text, out, outSize) < 0) snprintf(out, outSize, "%s", text);
}

// Drivers that draw into memory only (tests ask for them by name).
int IsHeadlessVideoDriver(const char* name) {
  return strcmp(name, "offscreen") == 0 || strcmp(name, "dummy") == 0 || strcmp(name, "evdev") == 0;
}

int64_t PackPoint(int x, int y) { return (static_cast<int64_t>(y & 0xFFFF) << 16) | (x & 0xFFFF); }

int MinimisedWord() {
  return (Sdl.Window != nullptr && (SDL_GetWindowFlags(Sdl.Window) & SDL_WINDOW_MINIMIZED) != 0) ? 1 : 0;
}

// One SDL event to at most one window message; 0 when the event means nothing here.
int Translate(const SDL_Event& event, WindowMessage* out) {
  *out = WindowMessage{};
  switch (event.type) {
    case SDL_QUIT:
      // Only signals raise this (the last window closing does not): treat it as the close box.
      out->Kind = WindowMessage_Close;
      return 1;
    case SDL_WINDOWEVENT:
      if (Sdl.Window == nullptr || event.window.windowID != SDL_GetWindowID(Sdl.Window)) return 0;
      switch (event.window.event) {
        case SDL_WINDOWEVENT_CLOSE:
          out->Kind = WindowMessage_Close;
          return 1;
        case SDL_WINDOWEVENT_FOCUS_GAINED:
          out->Kind = WindowMessage_Activate;
          out->WParam = 1 | (MinimisedWord() << 16);
          return 1;
        case SDL_WINDOWEVENT_FOCUS_LOST:
          out->Kind = WindowMessage_Activate;
          out->WParam = MinimisedWord() << 16;
          return 1;
        case SDL_WINDOWEVENT_MINIMIZED:
          out->Kind = WindowMessage_Size;
          out->WParam = WindowSize_Minimised;
          return 1;
        case SDL_WINDOWEVENT_MAXIMIZED:
        case SDL_WINDOWEVENT_RESTORED:
        case SDL_WINDOWEVENT_SIZE_CHANGED: {
          int w = 0, h = 0;
          SDL_GetWindowSize(Sdl.Window, &w, &h);
          out->Kind = WindowMessage_Size;
          out->WParam = event.window.event == SDL_WINDOWEVENT_MAXIMIZED ? WindowSize_Maximised : WindowSize_Restored;
          out->LParam = PackPoint(w, h);
          return 1;
        }
        case SDL_WINDOWEVENT_MOVED:
          out->Kind = WindowMessage_Move;
          out->LParam = PackPoint(event.window.data1, event.window.data2);
          return 1;
        case SDL_WINDOWEVENT_EXPOSED:
          out->Kind = WindowMessage_Paint;
          return 1;
        default:
          return 0;
      }
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
      int down = event.type == SDL_KEYDOWN;
      out->Kind = down ? WindowMessage_KeyDown : WindowMessage_KeyUp;
      out->WParam = SdlScancodeToKeyCode(event.key.keysym.scancode);
      if (down && !event.key.repeat && (event.key.keysym.mod & KMOD_ALT) != 0 &&
          (event.key.keysym.scancode == SDL_SCANCODE_RETURN || event.key.keysym.scancode == SDL_SCANCODE_KP_ENTER))
        out->Kind = WindowMessage_AltEnter;
      return 1;
    }
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      int button = event.button.button == SDL_BUTTON_LEFT ? 1
                   : event.button.button == SDL_BUTTON_RIGHT ? 2
                   : event.button.button == SDL_BUTTON_MIDDLE ? 4 : 0;
      if (button == 0) return 0;
      out->Kind = WindowMessage_MouseButton;
      out->WParam = event.type == SDL_MOUSEBUTTONDOWN ? button : -button;
      out->LParam = PackPoint(event.button.x, event.button.y);
      return 1;
    }
    case SDL_MOUSEMOTION:
      return 0;
    case SDL_MOUSEWHEEL: {
      int sign = event.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1 : 1;
      if (event.wheel.y != 0) {
        out->Kind = WindowMessage_MouseWheel;
        out->WParam = static_cast<int64_t>(event.wheel.y) * 120 * sign;
      } else {
        out->Kind = WindowMessage_MouseHWheel;
        out->WParam = static_cast<int64_t>(event.wheel.x) * 120 * sign;
      }
      return 1;
    }
    default:
      return 0;
  }
}

// The input event of an SDL key, button or wheel event; 0 for every other event and for
// keys and buttons the engine has no code for.
int ToInputEvent(const SDL_Event& event, PlatformInputEvent* out) {
  *out = PlatformInputEvent{};
  switch (event.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      out->Kind = event.type == SDL_KEYDOWN ? InputEvent_KeyDown : InputEvent_KeyUp;
      out->KeyCode = SdlScancodeToKeyCode(event.key.keysym.scancode);
      out->Repeat = event.type == SDL_KEYDOWN && event.key.repeat != 0;
      return out->KeyCode != 0;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      out->Kind = event.type == SDL_MOUSEBUTTONDOWN ? InputEvent_MouseButtonDown : InputEvent_MouseButtonUp;
      out->Button = SdlMouseButtonBit(event.button.button);
      out->X = event.button.x;
      out->Y = event.button.y;
      return out->Button != 0;
    case SDL_MOUSEWHEEL: {
      int sign = event.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1 : 1;
      out->Kind = InputEvent_MouseWheel;
      out->WheelX = event.wheel.x * sign;
      out->WheelY = event.wheel.y * sign;
      PlatformMouseGetPosition(&out->X, &out->Y);
      return out->WheelX != 0 || out->WheelY != 0;
    }
    default:
      return 0;
  }
}

// Key and mouse state follow the events as SDL receives them, not as the engine's pump
// gets round to their messages: a backlog of messages must not hold back what is down.
// The program's event queue is fed here for the same reason.
int SDLCALL NoteInputEvent(void*, SDL_Event* event) {
  switch (event->type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      SdlKeyboardNoteKey(event->key.keysym.scancode, event->type == SDL_KEYDOWN);
      break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      SdlMouseNoteButton(event->button.button, event->type == SDL_MOUSEBUTTONDOWN, event->button.x, event->button.y);
      break;
    case SDL_MOUSEMOTION:
      SdlMouseNoteMotion(event->motion.x, event->motion.y);
      break;
    default:
      break;
  }
  PlatformInputEvent input;
  if (Sdl.InputSink != nullptr && ToInputEvent(*event, &input)) Sdl.InputSink(&input);
  return 0;
}

}  // namespace

SDL_Window* SdlMainWindow() { return Sdl.Window; }

// ---------------------------------------------------------------- Windowing system

int PlatformWindowSystemStart() {
  if (Sdl.VideoStarted) return 0;
  // The engine decides when the program ends: closing the window is a request, not a quit.
  SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
  // Without a GPU the GL-backed window surface costs several times the shared-memory path;
  // an explicit setting in the environment still wins.
  SDL_SetHintWithPriority(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0", SDL_HINT_DEFAULT);
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return -1;
  // When the display cannot be reached SDL falls back to drivers that show nothing, and
  // the program would run on with a window nobody can see: those only when asked for.
  const char* asked = SDL_GetHint(SDL_HINT_VIDEODRIVER);
  const char* driver = SDL_GetCurrentVideoDriver();
  if ((asked == nullptr || asked[0] == '\0') && driver != nullptr && IsHeadlessVideoDriver(driver)) {
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return -1;
  }
  SDL_AddEventWatch(NoteInputEvent, nullptr);
  Sdl.VideoStarted = 1;
  return 0;
}

void PlatformWindowSystemEnd() {
  PlatformWindowDestroy();
  if (Sdl.VideoStarted) {
    SDL_DelEventWatch(NoteInputEvent, nullptr);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }
  Sdl.VideoStarted = 0;
}

int PlatformDesktopInfo(int* width, int* height, int* bitsPerPixel, int* refreshHz) {
  if (!Sdl.VideoStarted) return -1;
  SDL_DisplayMode mode;
  if (SDL_GetDesktopDisplayMode(0, &mode) != 0) return -1;
  if (width != nullptr) *width = mode.w;
  if (height != nullptr) *height = mode.h;
  // Counted as stored: 8-8-8 colour in 32-bit words is a 32-bit desktop, not a 24-bit one.
  if (bitsPerPixel != nullptr) {
    int bytes = SDL_BYTESPERPIXEL(mode.format);
    *bitsPerPixel = bytes == 2 ? static_cast<int>(SDL_BITSPERPIXEL(mode.format)) : bytes * 8;
  }
  if (refreshHz != nullptr) *refreshHz = mode.refresh_rate;
  return 0;
}

// ---------------------------------------------------------------- The window

int PlatformWindowCreate(const PlatformWindowParams* params) {
  if (!Sdl.VideoStarted || Sdl.Window != nullptr) return -1;
  Uint32 flags = 0;
  if (params->FullScreen) flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
  if (!params->Decorated && !params->FullScreen) flags |= SDL_WINDOW_BORDERLESS;
  if (params->Sizable && !params->FullScreen) flags |= SDL_WINDOW_RESIZABLE;
  flags |= params->Hidden ? SDL_WINDOW_HIDDEN : SDL_WINDOW_SHOWN;
  if (params->Minimised) flags |= SDL_WINDOW_MINIMIZED;
  char title[1024];
  ToUtf8(params->Title != nullptr ? params->Title : "", title, sizeof(title));
  int x = params->Centred ? static_cast<int>(SDL_WINDOWPOS_CENTERED) : params->X;
  int y = params->Centred ? static_cast<int>(SDL_WINDOWPOS_CENTERED) : params->Y;
  Sdl.Window = SDL_CreateWindow(title, x, y, params->Width, params->Height, flags);
  if (Sdl.Window == nullptr) return -1;
  PlatformKeyboardReset();
  PlatformMouseReset();
  return 0;
}

void PlatformWindowDestroy() {
  if (Sdl.Window == nullptr) return;
  SDL_DestroyWindow(Sdl.Window);
  Sdl.Window = nullptr;
  PlatformKeyboardReset();
  PlatformMouseReset();
}

int PlatformWindowExists() { return Sdl.Window != nullptr ? 1 : 0; }

int PlatformWindowSetTitle(const char* title) {
  if (Sdl.Window == nullptr) return -1;
  char utf8[1024];
  ToUtf8(title, utf8, sizeof(utf8));
  SDL_SetWindowTitle(Sdl.Window, utf8);
  return 0;
}

int PlatformWindowSetFullScreen(int fullScreen) {
  if (Sdl.Window == nullptr) return -1;
  return SDL_SetWindowFullscreen(Sdl.Window, fullScreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0) == 0 ? 0 : -1;
}

int PlatformWindowSetClientSize(int width, int height, int centred) {
  if (Sdl.Window == nullptr) return -1;
  SDL_SetWindowSize(Sdl.Window, width, height);
  if (centred) SDL_SetWindowPosition(Sdl.Window, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
  return 0;
}

int PlatformWindowGetClientSize(int* width, int* height) {
  if (Sdl.Window == nullptr) return -1;
  SDL_GetWindowSize(Sdl.Window, width, height);
  return 0;
}

int PlatformWindowGetClientPosition(int* x, int* y) {
  if (Sdl.Window == nullptr) return -1;
  SDL_GetWindowPosition(Sdl.Window, x, y);
  return 0;
}

int PlatformWindowRaise() {
  if (Sdl.Window == nullptr) return -1;
  SDL_RaiseWindow(Sdl.Window);
  return 0;
}

int PlatformWindowShowCursor(int show) {
  if (!Sdl.VideoStarted) return -1;
  SDL_ShowCursor(show ? SDL_ENABLE : SDL_DISABLE);
  return 0;
}

// ---------------------------------------------------------------- Events

void PlatformWindowPumpEvents() {
  if (Sdl.VideoStarted) SDL_PumpEvents();
}

int PlatformWindowTakeMessage(WindowMessage* out) {
  if (!Sdl.VideoStarted) return 0;
  SDL_Event event;
  while (SDL_PollEvent(&event) == 1) {
    if (Translate(event, out)) return 1;
  }
  return 0;
}

void PlatformWindowSetInputSink(void (*sink)(const PlatformInputEvent* event)) { Sdl.InputSink = sink; }

int PlatformWindowRequestClose() {
  if (Sdl.Window == nullptr) return -1;
  SDL_Event event;
  SDL_zero(event);
  event.type = SDL_WINDOWEVENT;
  event.window.event = SDL_WINDOWEVENT_CLOSE;
  event.window.windowID = SDL_GetWindowID(Sdl.Window);
  return SDL_PushEvent(&event) == 1 ? 0 : -1;
}

int PlatformWindowSetTextInput(int enabled) {
  if (!Sdl.VideoStarted) return -1;
  if (enabled) SDL_StartTextInput();
  else SDL_StopTextInput();
  return 0;
}

int PlatformSetScreenSaverEnabled(int enabled) {
  if (!Sdl.VideoStarted) return -1;
  if (enabled) SDL_EnableScreenSaver();
  else SDL_DisableScreenSaver();
  return 0;
}

// ---------------------------------------------------------------- Double-launch marker

int PlatformInstanceLockTake(const char* className) {
  if (Sdl.LockDescriptor >= 0) return 1;
  const char* folder = getenv("XDG_RUNTIME_DIR");
  if (folder == nullptr || folder[0] == '\0') folder = "/tmp";
  char name[512];
  ToUtf8(className, name, sizeof(name));
  // A class name is not a path: keep it inside the folder.
  for (char* p = name; *p != '\0'; ++p)
    if (*p == '/') *p = '_';
  char path[1024];
  if (snprintf(path, sizeof(path), "%s/ulmox-%s.lock", folder, name) >= static_cast<int>(sizeof(path))) return -1;
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return 0;
  }
  Sdl.LockDescriptor = fd;
  return 1;
}

void PlatformInstanceLockRelease() {
  if (Sdl.LockDescriptor < 0) return;
  flock(Sdl.LockDescriptor, LOCK_UN);
  close(Sdl.LockDescriptor);
  Sdl.LockDescriptor = -1;
}
