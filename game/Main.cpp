// ----------------------------------------------------------------------------
// ケルバス - the number-guessing game. Run it from the folder that holds Sound/ (or
// Sound.uma); its log goes to Log.txt there.
// ----------------------------------------------------------------------------
#include "GameEntry.h"
#include "Scenes.h"

int main() { return RunGame(MakeGameScene); }
