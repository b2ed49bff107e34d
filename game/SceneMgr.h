// ----------------------------------------------------------------------------
// SceneMgr - owns the current scene, switches scenes between frames, and turns the
// engine's key states into press counts and a newly-pressed-key event.
// ----------------------------------------------------------------------------
#pragma once

#include <cstdint>

#include "Task.h"

enum SceneRequest {
  SceneRequest_Menu = 0,
  SceneRequest_Game = 1,
  SceneRequest_None = 2,
  SceneRequest_Quit = 3,
};

// Makes the scene for a request (SceneRequest_Menu or SceneRequest_Game).
typedef Task* (*SceneFactory)(SceneMgr* owner, int request);

class SceneMgr : public Task {
 public:
  // Creates the menu scene at once through the factory.
  explicit SceneMgr(SceneFactory factory);
  // Destroys the current scene, if any, so that nothing outlives the manager.
  ~SceneMgr() override;

  int Update() override;
  void Draw() override;

  void RequestScene(int request);
  int KeyFrames(int keyCode) const;
  int TakeNewKey();
  void UpdateKeyTracker();
  // The tracker's step over one frame's key states (1 down, 0 up, by key code).
  void ApplyKeyStates(const unsigned char states[256]);

  Task* CurrentScene() const { return Current; }

 private:
  SceneFactory Factory;
  Task* Current;
  int Request;
  int32_t KeyCounters[256];
  int LastNewKey;
};
