// The game-data maker: every file the game reads is made, decodes, and comes out the same on
// every run.
#include <gtest/gtest.h>
#include <vorbis/vorbisfile.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "Ulmox.h"
#include "UmBaseImage.h"
#include "UmLog.h"
#include "UmSystem.h"

namespace {

// Runs the game-data maker as a separate program and checks the files it writes. The suite setup
// runs it once into the folder "first", which the tests share: DecodeOgg fills a Decoded with a
// sound's samples for the format, length and loudness checks, and the engine's own image loader
// reads the background. The last test makes a second set and compares some of the files byte for
// byte.
struct Decoded {
  int Channels = 0;
  long Rate = 0;
  std::vector<float> Samples;  // interleaved
};

// Appends to out->Samples, so pass a fresh Decoded. On false it may hold part of the sound.
bool DecodeOgg(const std::string& path, Decoded* out) {
  OggVorbis_File file;
  if (ov_fopen(path.c_str(), &file) != 0) return false;
  vorbis_info* info = ov_info(&file, -1);
  out->Channels = info->channels;
  out->Rate = info->rate;
  for (;;) {
    float** pcm = nullptr;
    int section = 0;
    // Returns frames per channel, 0 at the end and a negative value on an error or a gap. The
    // library owns the pcm buffers, so they are copied before the next read.
    long frames = ov_read_float(&file, &pcm, 4096, &section);
    if (frames < 0) {
      ov_clear(&file);
      return false;
    }
    if (frames == 0) break;
    for (long i = 0; i < frames; ++i)
      for (int c = 0; c < out->Channels; ++c) out->Samples.push_back(pcm[c][i]);
  }
  ov_clear(&file);
  return true;
}

class MakeGameDataTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, which is why Dir is static.
  static void SetUpTestSuite() {
    Dir = MakeTempDirectory("ulmox_gamedata_");
    StartTestLog(Dir);
    ASSERT_EQ(std::system((std::string(MAKEGAMEDATA_PATH) + " " + Dir + "/first > /dev/null").c_str()), 0);
  }
  static void TearDownTestSuite() { RemoveTree(Dir); }
  static std::string Dir;
};
std::string MakeGameDataTest::Dir;

TEST_F(MakeGameDataTest, SoundsDecodeWithTheirLengths) {
  struct Case {
    const char* Name;
    double Seconds;
  } cases[] = {
      {"menu.ogg", 0.12},       {"menu_enter.ogg", 0.35}, {"help.ogg", 0.6},       {"exit.ogg", 0.7},
      {"menutogame.ogg", 1.0},  {"game_bgm.ogg", 16.0},   {"game_clear.ogg", 2.6},
  };
  for (const Case& c : cases) {
    Decoded d;
    ASSERT_TRUE(DecodeOgg(Dir + "/first/Sound/" + c.Name, &d)) << c.Name;
    EXPECT_EQ(d.Channels, 2) << c.Name;
    EXPECT_EQ(d.Rate, 44100) << c.Name;
    // Samples counts both channels, so half of it is frames: 0.12 s is 5292 frames or 10584
    // samples.
    double seconds = static_cast<double>(d.Samples.size()) / 2 / 44100;
    EXPECT_NEAR(seconds, c.Seconds, 0.001) << c.Name;
    double peak = 0, energy = 0;
    for (float s : d.Samples) {
      peak = std::max(peak, static_cast<double>(std::fabs(s)));
      energy += static_cast<double>(s) * s;
    }
    EXPECT_GT(std::sqrt(energy / static_cast<double>(d.Samples.size())), 0.02) << c.Name << " is silent";
    // Decoded floats are not limited to 1.0, so a peak beyond it shows up here.
    EXPECT_LT(peak, 1.0) << c.Name << " clips";
  }
}

TEST_F(MakeGameDataTest, BackgroundIsAnOpaquePictureOfTheMenuSize) {
  RawImage image = {};
  std::string path = Dir + "/first/Sound/menuback.jpg";
  ASSERT_EQ(LoadRawImage(nullptr, path.c_str(), nullptr, 0, 0, 0, 0, &image, nullptr), 0);
  EXPECT_EQ(image.Width, 850);
  EXPECT_EQ(image.Height, 500);
  // No pixel is black: the engine would make it transparent.
  int black = 0;
  for (int y = 0; y < image.Height; ++y) {
    for (int x = 0; x < image.Width; ++x) {
      int r, g, b, a;
      GetRawImagePixel(&image, x, y, &r, &g, &b, &a);
      // Counted rather than checked one by one, so a bad picture gives one failure instead of up
      // to 425000.
      black += r == 0 && g == 0 && b == 0;
    }
  }
  EXPECT_EQ(black, 0);
  ReleaseRawImage(&image);
}

TEST_F(MakeGameDataTest, EveryRunWritesTheSameBytes) {
  ASSERT_EQ(std::system((std::string(MAKEGAMEDATA_PATH) + " " + Dir + "/second > /dev/null").c_str()), 0);
  for (const char* name : {"menu.ogg", "game_bgm.ogg", "menuback.jpg"}) {
    std::string a = ReadWholeFile(Dir + "/first/Sound/" + name), b = ReadWholeFile(Dir + "/second/Sound/" + name);
    // Two missing files would also compare equal, so an empty one must fail first.
    EXPECT_FALSE(a.empty()) << name;
    // A plain comparison keeps the binary contents out of the failure message.
    EXPECT_TRUE(a == b) << name;
  }
  EXPECT_NE(std::system((std::string(MAKEGAMEDATA_PATH) + " > /dev/null 2>&1").c_str()), 0);  // no folder
}

}  // namespace
