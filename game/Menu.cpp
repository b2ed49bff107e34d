// ----------------------------------------------------------------------------
// Menu - W and S move the selection, Enter acts on it; the help page goes back on Enter or
// Escape, and Escape on the menu ends the game.
// ----------------------------------------------------------------------------
#include "Menu.h"

#include "SceneMgr.h"
#include "Ulmox.h"

namespace {

// The x column follows the selection; shared by every menu.
MenuEntry MenuTable[4] = {
    {200, 60, "GameStart"},
    {200, 140, "Help"},
    {200, 220, "Option"},
    {200, 300, "Exit"},
};

// One row of the help page, drawn at x 0. Rows are 25 apart, with a step of 50 where a new block
// starts.
struct HelpLine {
  int Y;
  const char* Text;
};

const HelpLine HelpText[] = {
    {0, "・・・ケルバスのルールと遊び方・・・"},
    {25, "　　ケルバスの基本用語"},
    {50, "・ローナンバー:0～4 "},
    {75, "・ハイナンバー:5～9"},
    {100, "・コール 　    :相手の3桁の数字を言うこと"},
    {125, "・EAT         :数字も位もあっていること。"},
    {150, "・BITE        :数字は合っているが、位が違うこと"},
    {200, "★CPがナンバーを作ります"},
    {225, "  (同じ数字を複数回使用することはできません)"},
    {275, "①プレイヤーは推測した相手の3桁の数字をコールします。"},
    {300, "②CPは相手のコールに対してそれをジャッジします。"},
    {325, "③コールとジャッジを繰り返して、3EATすれば勝利です。"},
};

}  // namespace

const MenuEntry* Menu::Entries() { return MenuTable; }

// MenuTable may still hold the columns an earlier menu left. SceneMgr runs a new scene's Update
// before its first Draw, so they are set again before they show.
Menu::Menu(SceneMgr* owner) : Task(owner), Selected(0), PageShown(0) {
  CursorSound = LoadSoundFromFile("Sound/menu.ogg", 3, -1);
  OptionSound = LoadSoundFromFile("Sound/menu_enter.ogg", 3, -1);
  HelpSound = LoadSoundFromFile("Sound/help.ogg", 3, -1);
  ExitSound = LoadSoundFromFile("Sound/exit.ogg", 3, -1);
  StartSoundHandle = LoadSoundFromFile("Sound/menutogame.ogg", 3, -1);
  CaptionFont = CreateFontToHandle("メイリオ", 60, 7, FontTypeAntialiasedEdge, -1, -1, 0, -1);
  HelpFont = CreateFontToHandle("メイリオ", 20, 6, FontTypeAntialiasedEdge, -1, -1, 0, -1);
  Background = LoadGraphFromFile("Sound/menuback.jpg", 0);
}

Menu::~Menu() {
  DeleteAllSounds();
  DeleteAllGraphs();
  DeleteAllFonts();
}

int Menu::Update() {
  // The Enter that opened the page reads 2 or more by now, so it cannot close it at once.
  // Returning early keeps the closing key from also acting on the menu, and taking the key every
  // frame drops any W or S pressed here.
  if (PageShown == 1) {
    if (Owner->KeyFrames(KeyEnter) == 1) PageShown = 0;
    if (Owner->TakeNewKey() == KeyEscape) PageShown = 0;
    return 0;
  }
  switch (Owner->TakeNewKey()) {
    case KeyEscape:
      StartSound(ExitSound, PlayType_Normal, 1);
      Owner->RequestScene(SceneRequest_Quit);
      break;
    case KeyW:
      // Adding 3 is one step up with wrap-around: 0 gives 3, and 3 gives 6 % 4 = 2.
      Selected = (Selected + 3) % 4;
      StartSound(CursorSound, PlayType_Back, 1);
      break;
    case KeyS:
      Selected = (Selected + 1) % 4;
      StartSound(CursorSound, PlayType_Back, 1);
      break;
    default:
      break;
  }
  // This comes after the move above, so Enter acts on the selection as it now stands.
  if (Owner->KeyFrames(KeyEnter) == 1) {
    switch (Selected) {
      case 0:
        StartSound(StartSoundHandle, PlayType_Normal, 1);
        Owner->RequestScene(SceneRequest_Game);
        break;
      case 1:
        StartSound(HelpSound, PlayType_Back, 1);
        PageShown = 1;
        break;
      case 2:
        StartSound(OptionSound, PlayType_Back, 1);
        break;
      default:
        StartSound(ExitSound, PlayType_Normal, 1);
        Owner->RequestScene(SceneRequest_Quit);
        break;
    }
  }
  // All four columns are rewritten, which moves the entry left behind back to 200. With Selected
  // at 1 they become 200, 170, 200, 200.
  for (int i = 0; i < 4; ++i) MenuTable[i].X = i == Selected ? 170 : 200;
  return 0;
}

void Menu::Draw() {
  int white = MakeColorCode(255, 255, 255);
  if (PageShown == 0) {
    // The background goes first because the captions are drawn over it.
    DrawGraphStretched(0, 0, 850, 500, Background, 1);
    for (const MenuEntry& e : MenuTable) DrawTextWithFont(e.X, e.Y, e.Caption, white, CaptionFont, 0, 0);
    return;
  }
  // No background is drawn here; the page relies on RunGame clearing the target before each Draw.
  for (const HelpLine& line : HelpText) DrawTextWithFont(0, line.Y, line.Text, white, HelpFont, 0, 0);
}
