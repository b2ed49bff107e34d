// A start where the sound library finds no device (this machine has no sound card, and a
// test asks for the ALSA back end): nothing but the engine's own messages may reach stderr,
// and why the device did not open is in the log instead.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "EngineFixture.h"
#include "PlatformAudio.h"

namespace {

class QuietStartTest : public EngineTest {
 protected:
  void TearDown() override {
    EngineTest::TearDown();
    setenv("SDL_AUDIODRIVER", "dummy", 1);
  }
};

// Runs the call with stderr going to a file; answers what was written there.
template <typename Call>
std::string CaptureStderr(const std::string& path, Call call) {
  fflush(stderr);
  int saved = dup(2);
  int file = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  dup2(file, 2);
  call();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(file);
  return ReadWholeFile(path);
}

}  // namespace

TEST_F(QuietStartTest, TheSoundLibraryKeepsItsSearchOffStderr) {
  setenv("SDL_AUDIODRIVER", "alsa", 1);
  int started = -1;
  std::string noise = CaptureStderr(Folder + "/stderr.txt", [&] {
    started = InitializeEngine();
    TerminateEngine();
  });
  ASSERT_EQ(0, started);
  EXPECT_EQ("", noise);
  std::string log = Log();
  if (log.find("サウンドデバイスが開けないため") != std::string::npos) {
    // The silent output took over: the log says why (SDL's reason, then the sound
    // library's last word when it gave one).
    EXPECT_NE(std::string::npos, log.find("SDL: ")) << log;
  }
}

TEST_F(QuietStartTest, AnOpenedDeviceLeavesTheLogAsItWas) {
  Start();
  ASSERT_EQ(0, PlatformAudioUsesNullOutput()) << "the dummy driver opens";
  EXPECT_EQ(std::string::npos, Log().find("SDL: "));
}
