// ----------------------------------------------------------------------------
// Menu - the title menu (start, help, option, exit) and the help page.
// ----------------------------------------------------------------------------
#pragma once

#include "Task.h"

// Menu::Update rewrites X every frame to mark the selection; Y and Caption keep their initial
// values.
struct MenuEntry {
  int X;
  int Y;
  const char* Caption;
};

class Menu : public Task {
 public:
  explicit Menu(SceneMgr* owner);
  ~Menu() override;
  int Update() override;
  void Draw() override;

  int SelectedEntry() const { return Selected; }
  int Page() const { return PageShown; }
  static const MenuEntry* Entries();

 private:
  int CursorSound;
  int OptionSound;
  int HelpSound;
  int ExitSound;
  int StartSoundHandle;
  int CaptionFont;
  int HelpFont;
  int Background;
  // Stays within 0 to 3: it indexes the four table entries, and Update picks the action for Enter
  // by it.
  int Selected;
  int PageShown;  // 0 menu, 1 help
};
