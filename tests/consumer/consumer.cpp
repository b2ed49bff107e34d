// A small game of its own, built outside the engine's tree against the installed package
// (Ulmox.h and libulmox.a, found through pkg-config or find_package), from UTF-8 source with
// no charset flags: it runs the engine in UTF-8. It reads text files from an archive packed
// with a key (one of them named in Japanese) and a plain file named in Japanese, loads a
// picture and a sound in the background and waits for them, registers a font shipped in the
// archive, draws Japanese text with it and saves the frame. It also defines functions of its
// own under names the engine uses inside (StrCopy, ParseInt, LookupHandle, FatalError): the
// program links only when the engine keeps those names to itself, and runs right only when
// the engine calls its own.
// Usage: consumer KEY EXPECTED-TEXT SCREENSHOT.png
//   (run beside Data.uma, which holds hello.txt, 挨拶.txt, picture.bmp, tone.wav and
//    fonts/mincho.ttf, and beside the plain file メモ.txt)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Ulmox.h"

// The game's own helpers, with the very signatures of the engine's internal ones.
struct HandleHeader;
char* StrCopy(char* destination, const char* source) {
  return strcpy(destination, source);
}
int ParseInt(const char* text) { return 4242; }
HandleHeader* LookupHandle(int handle) { return nullptr; }
[[noreturn]] void FatalError(const char* message) {
  fprintf(stderr, "the game's FatalError: %s\n", message);
  exit(3);
}

static int Fail(const char* what) {
  printf("consumer: %s\n", what);
  TerminateEngine();
  return 1;
}

// The first line of a data file (through archives), or "" when it cannot be read.
static std::string FirstLine(const char* path) {
  int file = OpenFileHandle(path, 0);
  char line[256] = {};
  if (file == -1) return std::string();
  if (ReadFileHandleLine(line, sizeof(line), file) < 0) line[0] = '\0';
  CloseFileHandle(file);
  return line;
}

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  char copy[16];
  if (strcmp(StrCopy(copy, "own"), "own") != 0 || ParseInt("12") != 4242 || LookupHandle(1) != nullptr) return 2;

  // This source is UTF-8 and built without charset flags: so is every text it hands over.
  SetEngineCharset(EngineCharset_Utf8);
  SetArchiveKeyString(argv[1]);
  ChangeWindowMode(1);
  SetWaitVSync(0);
  if (SetSoundWorkerThread(1) != 0) return Fail("the sound worker cannot be chosen before the start");
  if (InitializeEngine() != 0) return Fail("the engine did not start");
  if (SetSoundWorkerThread(0) != -1) return Fail("the sound worker was changed while the sound system runs");
  SelectDrawTarget(DrawTarget_Back);

  // The text, read through a file-read handle (the folder Data exists only as Data.uma).
  int file = OpenFileHandle("Data/hello.txt", 0);
  char line[256] = {};
  if (file == -1 || ReadFileHandleLine(line, sizeof(line), file) < 0) return Fail("Data/hello.txt cannot be read");
  CloseFileHandle(file);
  if (strcmp(line, argv[2]) != 0) return Fail("Data/hello.txt does not hold the expected text");
  // Files named in Japanese: an archive entry and a plain file.
  if (FirstLine("Data/挨拶.txt") != "こんにちは") return Fail("Data/挨拶.txt cannot be read from the archive");
  if (FirstLine("メモ.txt") != "日本語の名前のファイル") return Fail("メモ.txt cannot be read");

  // A picture and a sound in the background.
  SetUseAsyncLoad(1);
  int picture = LoadGraphFromFile("Data/picture.bmp", 0);
  int sound = LoadSoundFromFile("Data/tone.wav", 1, -1);
  if (picture == -1 || sound == -1) return Fail("the background loads were not queued");
  WaitForAllAsyncLoads();
  SetUseAsyncLoad(0);
  if (GetAsyncRequestCount() != 0 || IsHandleLoading(picture) != 0 || IsHandleLoading(sound) != 0)
    return Fail("a load is still pending after the wait");
  if (GetHandleLoadResult(picture) != 0 || GetHandleLoadResult(sound) != 0) return Fail("a background load failed");
  int width = 0, height = 0;
  if (QueryGraphSize(picture, &width, &height) != 0 || width != 2 || height != 2)
    return Fail("the picture does not have its size");
  // A tenth of a second at 8000 Hz: 800 samples.
  if (GetSoundTotalSamples(sound) != 800 || GetSoundTotalTime(sound) != 100 || SetSoundCurrentTime(50, sound) != 0 ||
      GetSoundCurrentSample(sound) != 400)
    return Fail("the sound's length or position is wrong");
  // Its next play quieter, to the left, the right channel lower still; then as a stream.
  if (SetNextSoundVolumeHundredths(9000, sound) != 0 || SetNextSoundPanHundredths(-2500, sound) != 0 ||
      SetNextSoundChannelVolume(1, 200, sound) != 0 || StartSound(sound, PlayType_Back, 1) != 0)
    return Fail("the sound does not play");
  if (MakeStreamFromStatic(sound) != 0 || StartSound(sound, PlayType_Loop, 1) != 0 || IsSoundPlaying(sound) != 1)
    return Fail("the sound does not play as a stream");

  // Text, read back from the frame.
  ClearDrawTarget(nullptr);
  if (DrawTextWithFont(8, 8, "Ulmox", MakeColorCode(255, 255, 255), DefaultFontHandle, 0, 0) != 0)
    return Fail("the text was not drawn");
  int screenWidth = 0, screenHeight = 0, bytesPerPixel = 0, format = 0;
  if (GetScreenPixelInfo(&screenWidth, &screenHeight, &bytesPerPixel, &format) != 0 || bytesPerPixel != 4 ||
      screenWidth < 120 || screenHeight < 40)
    return Fail("unexpected frame layout");
  std::vector<unsigned char> pixels(static_cast<size_t>(screenWidth) * screenHeight * 4);
  if (ReadScreenPixels(pixels.data(), screenWidth * 4) != 0) return Fail("the frame cannot be read");
  int lit = 0;  // bright green channels where the white text stands
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 120; ++x) lit += pixels[(static_cast<size_t>(y) * screenWidth + x) * 4 + 1] > 128;
  if (lit < 20) return Fail("no text on the frame");
  PresentScreen();
  if (SaveScreenshot("frame.png") != 0) return Fail("the screenshot was not saved");
  if (strcmp(GetKeyName(KeyEscape), "Escape") != 0) return Fail("the key names are wrong");

  // A font the machine does not have, shipped in the archive, found by its Japanese name.
  if (AddFontFile("Data/fonts/mincho.ttf") != 1) return Fail("the font in the archive was not registered");
  int mincho = CreateFontToHandle("IPAex明朝", 56, 4, FontTypeAntialiased, -1, -1, 0, -1);
  if (mincho == -1) return Fail("no font of the registered face");
  SetClearColor(255, 255, 255);
  ClearDrawTarget(nullptr);
  const char* lines[] = {"ケルバスへようこそ", "日本語の文字"};
  for (int i = 0; i < 2; ++i) {
    if (DrawTextWithFont(40, 120 + 110 * i, lines[i], MakeColorCode(0, 0, 0), mincho, 0, 0) != 0)
      return Fail("the Japanese text was not drawn");
  }
  PresentScreen();
  if (SaveScreenshot(argv[3]) != 0) return Fail("the screenshot of the Japanese text was not saved");

  HaltSound(sound);
  TerminateEngine();
  printf("consumer: read \"%s\", loaded a %dx%d picture and a sound, drew %d text pixels\n", line, width, height, lit);
  return 0;
}
