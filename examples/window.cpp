// ----------------------------------------------------------------------------
// Example: the window and the frame loop.
//
// Opens the 640 x 480 window, runs the frame loop (present, pump, clear, key tracker) with
// one scene that fills the screen with a slowly changing colour, and ends when the window
// is closed or Escape is pressed. Log.txt in the current directory ends with the list of
// memory blocks still allocated, which should be empty.
// ----------------------------------------------------------------------------
#include "GameEntry.h"
#include "SceneMgr.h"
#include "Ulmox.h"

namespace {

constexpr int KeyEscape = 1;

class WindowScene : public Task {
 public:
  explicit WindowScene(SceneMgr* owner) : Task(owner) {}

  int Update() override {
    ++Frame;
    if (Owner->TakeNewKey() == KeyEscape) Owner->RequestScene(SceneRequest_Quit);
    return 0;
  }

  void Draw() override {
    // The clear colour takes effect in the next frame's clear.
    int phase = Frame % 512;
    int level = phase < 256 ? phase : 511 - phase;
    SetClearColor(level / 4, level / 3, 64 + level / 2);
  }

 private:
  int Frame = 0;
};

Task* MakeScene(SceneMgr* owner, int request) { return new WindowScene(owner); }

}  // namespace

int main() { return RunGame(MakeScene); }
