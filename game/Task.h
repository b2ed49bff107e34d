// ----------------------------------------------------------------------------
// Task - the base of every scene and of the scene manager.
// ----------------------------------------------------------------------------
#pragma once

class SceneMgr;

class Task {
 public:
  explicit Task(SceneMgr* owner) : Owner(owner) {}
  virtual ~Task() = default;
  // Advances one frame.
  virtual int Update() = 0;
  // Draws one frame.
  virtual void Draw() = 0;

 protected:
  SceneMgr* Owner;  // where a scene sends its requests; null for the manager itself
};
