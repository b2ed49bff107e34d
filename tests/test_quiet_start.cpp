// A start where the sound library finds no device (the ALSA back end asked for a device
// name that does not exist): nothing but the engine's own messages may reach stderr, and
// why the device did not open is in the log instead.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "EngineFixture.h"
#include "UmSoundDevice.h"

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
  // A device name that no machine has, so that the device never opens, sound card or not.
  setenv("SDL_AUDIODRIVER", "alsa", 1);
  setenv("AUDIODEV", "ulmox-test-no-such-device", 1);
  int started = -1;
  std::string noise = CaptureStderr(Folder + "/stderr.txt", [&] {
    started = InitializeEngine();
    TerminateEngine();
  });
  unsetenv("AUDIODEV");
  ASSERT_EQ(0, started);
  EXPECT_EQ("", noise);
  // The silent output took over, and the log says why (SDL's reason, then the sound
  // library's last word when it gave one).
  std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("サウンドデバイスが開けないため")) << log;
  EXPECT_NE(std::string::npos, log.find("SDL: ")) << log;
}

TEST_F(QuietStartTest, AnOpenedDeviceLeavesTheLogAsItWas) {
  Start();
  ASSERT_EQ(0, AudioOutputIsSilent()) << "the dummy driver opens";
  EXPECT_EQ(std::string::npos, Log().find("SDL: "));
}

// Ending the audio library waits for its device-watching thread (the ALSA driver's sleeps
// 100 ms at a time), so a shut-down closes the device and keeps the library for the next
// start; a start that asks for another driver starts the library afresh with it.
TEST_F(QuietStartTest, TheSoundLibraryStaysForTheNextStartUnlessAnotherDriverIsAsked) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  Start();
  TerminateEngine();
  EXPECT_NE(0u, SDL_WasInit(SDL_INIT_AUDIO));
  EXPECT_STREQ("dummy", SDL_GetCurrentAudioDriver());
  EXPECT_EQ(0, SDL_GetNumAudioDevices(0) < 0 ? -1 : 0);

  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", (Folder + "/out.raw").c_str(), 1);
  Start();
  EXPECT_STREQ("disk", SDL_GetCurrentAudioDriver());
  EXPECT_EQ(0, AudioOutputIsSilent());
  TerminateEngine();
  unsetenv("SDL_DISKAUDIOFILE");
  EXPECT_NE(std::string::npos, Log().find("サウンドデバイスの終了処理は正常に終了しました"));
}
