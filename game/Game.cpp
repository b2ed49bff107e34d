// ----------------------------------------------------------------------------
// Game - W and S change the digit under the cursor, A and D move the cursor, Back clears a
// digit and steps left, Enter calls (only three different digits), F returns to the menu
// and Escape ends the game.
// ----------------------------------------------------------------------------
#include "Game.h"

#include "SceneMgr.h"
#include "Ulmox.h"

namespace {

int ClearFrames = 0;  // never reset: the clear jingle sounds at the first clear only

}  // namespace

int Game::ClearCounter() { return ClearFrames; }

// Number draws its secret in its own constructor, so each Game is a new match. The call starts at
// 000, which Update refuses until all three digits differ.
Game::Game(SceneMgr* owner) : Task(owner), CurrentState(MatchState_Input), CursorColumn(0), Call{0, 0, 0}, Result{0, 0, 0} {
  Music = LoadSoundFromFile("Sound/game_bgm.ogg", 3, -1);
  ExitSound = LoadSoundFromFile("Sound/exit.ogg", 3, -1);
  ClearSound = LoadSoundFromFile("Sound/game_clear.ogg", 3, -1);
  DigitFont = CreateFontToHandle("メイリオ", 200, 9, FontTypeAntialiasedEdge, -1, -1, 0, -1);
  TextFont = CreateFontToHandle("メイリオ", 100, 8, FontTypeAntialiasedEdge, -1, -1, 0, -1);
  StartSound(Music, PlayType_Loop, 1);
}

// These calls take no handles, so they are not limited to this scene's own. SceneMgr deletes the
// old scene before it makes the next; the other order would put the new scene's handles at risk.
Game::~Game() {
  HaltSound(Music);
  DeleteAllSounds();
  DeleteAllGraphs();
  DeleteAllFonts();
}

int Game::Update() {
  switch (CurrentState) {
    case MatchState_Input: {
      // KeyFrames gives 1 only in the frame the key goes down, so holding Enter judges one call.
      // The same press reads 2 or more by the next frame and cannot dismiss the result.
      if (Owner->KeyFrames(KeyEnter) == 1 && Call[0] != Call[1] && Call[0] != Call[2] && Call[1] != Call[2]) {
        Result = Number.JudgeCall(Call[0], Call[1], Call[2]);
        CurrentState = Result.Eat >= 3 ? MatchState_Clear : MatchState_Result;
      }
      // Taking the key also clears it, so it is read once per pass. An Enter judged above arrives
      // here too and falls to default.
      switch (Owner->TakeNewKey()) {
        case KeyEscape:
          HaltSound(Music);
          StartSound(ExitSound, PlayType_Normal, 1);
          Owner->RequestScene(SceneRequest_Quit);
          break;
        case KeyBack:
          Call[CursorColumn] = 0;
          if (CursorColumn > 0) --CursorColumn;
          break;
        case KeyW:
          Call[CursorColumn] = (Call[CursorColumn] + 1) % 10;
          break;
        case KeyS:
          // Adding 9 steps down without a negative remainder: 0 gives 9, and 5 gives 14 % 10 = 4.
          Call[CursorColumn] = (Call[CursorColumn] + 9) % 10;
          break;
        case KeyA:
          CursorColumn = CursorColumn == 0 ? 2 : CursorColumn - 1;
          break;
        case KeyD:
          CursorColumn = CursorColumn == 2 ? 0 : CursorColumn + 1;
          break;
        case KeyF:
          // The request is only stored; SceneMgr deletes this match at its next Update, so the
          // rest of this frame still runs on a live object.
          Owner->RequestScene(SceneRequest_Menu);
          break;
        default:
          break;
      }
      break;
    }
    case MatchState_Result:
      // Call and CursorColumn are kept, so the next guess starts from the last one.
      if (Owner->TakeNewKey() == KeyEscape) CurrentState = MatchState_Input;
      if (Owner->KeyFrames(KeyEnter) == 1) CurrentState = MatchState_Input;
      break;
    case MatchState_Clear:
      if (ClearFrames == 0) StartSound(ClearSound, PlayType_Normal, 1);
      ClearFrames += 1;
      if (Owner->KeyFrames(KeyEnter) == 1) Owner->RequestScene(SceneRequest_Menu);
      break;
    default:
      break;
  }
  return 0;
}

void Game::Draw() {
  int white = MakeColorCode(255, 255, 255);
  switch (CurrentState) {
    case MatchState_Input:
      DrawFormattedTextWithFont(100, 120, white, DigitFont, "%d%d%d", Call[0], Call[1], Call[2]);
      // The cursor columns are 140 apart: 100, 240 and 380.
      DrawFormattedTextWithFont(100 + 140 * CursorColumn, 160, white, DigitFont, "_");
      break;
    case MatchState_Result:
      DrawFormattedTextWithFont(100, 120, white, TextFont, "EAT :%d", Result.Eat);
      DrawFormattedTextWithFont(100, 220, white, TextFont, "BITE:%d", Result.Bite);
      break;
    case MatchState_Clear:
      DrawFormattedTextWithFont(5, 120, white, TextFont, "GameClear!");
      DrawFormattedTextWithFont(10, 220, white, TextFont, "Thank you");
      DrawFormattedTextWithFont(50, 320, white, TextFont, "for playing");
      break;
    default:
      break;
  }
}
