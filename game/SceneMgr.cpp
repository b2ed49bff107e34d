// ----------------------------------------------------------------------------
// SceneMgr - scene switching and the key tracker.
// ----------------------------------------------------------------------------
#include "SceneMgr.h"

#include <cstring>

#include "Ulmox.h"

SceneMgr::SceneMgr(SceneFactory factory)
    : Task(nullptr), Factory(factory), Current(nullptr), Request(SceneRequest_None), LastNewKey(0) {
  memset(KeyCounters, 0, sizeof(KeyCounters));
  Current = Factory != nullptr ? Factory(this, SceneRequest_Menu) : nullptr;
}

SceneMgr::~SceneMgr() { delete Current; }

// A pending change runs first: the old scene goes before the new one is made, and the new
// one gets its first Update and Draw in this same frame.
int SceneMgr::Update() {
  if (Request != SceneRequest_None) {
    delete Current;
    Current = nullptr;
    if (Request == SceneRequest_Quit) return -1;
    Current = Factory != nullptr ? Factory(this, Request) : nullptr;
    Request = SceneRequest_None;
  }
  if (Current != nullptr) Current->Update();
  return 0;
}

void SceneMgr::Draw() {
  if (Current != nullptr) Current->Draw();
}

void SceneMgr::RequestScene(int request) { Request = request; }

int SceneMgr::KeyFrames(int keyCode) const {
  // Codes come from the scenes' own constants; anything else reads as up.
  if (keyCode < 0 || keyCode > 255) return 0;
  return KeyCounters[keyCode];
}

int SceneMgr::TakeNewKey() {
  int key = LastNewKey;
  LastNewKey = 0;
  return key;
}

void SceneMgr::ApplyKeyStates(const unsigned char states[256]) {
  for (int i = 0; i < 256; ++i) {
    if (states[i] != 0) {
      if (++KeyCounters[i] == 1) LastNewKey = i;
    } else {
      KeyCounters[i] = 0;
    }
  }
}

void SceneMgr::UpdateKeyTracker() {
  unsigned char states[256] = {};
  ReadAllKeyStates(states);
  ApplyKeyStates(states);
}
