// A running engine whose sound plays through the silent output on a clock the test moves.
// The sound worker runs no thread: the test runs its passes as it moves the clock, so what
// is played is the same on every run. What the silent output plays is mixed and kept, so
// that the sound can be checked sample by sample.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "TestSupport.h"
#include "UmSound.h"
#include "UmSoundDevice.h"

namespace soundtest {

inline std::atomic<int64_t> FakeNow{0};
inline int64_t FakeClock() { return FakeNow.load(); }

// Stereo frames whose left sample names where it comes from: base + frame (never 0), right
// the negative; a stream played at unity gain comes out as exactly these numbers.
inline std::vector<int16_t> Marked(int base, int frames) {
  std::vector<int16_t> out(static_cast<size_t>(frames) * 2);
  for (int i = 0; i < frames; ++i) {
    out[2 * static_cast<size_t>(i)] = static_cast<int16_t>(base + i);
    out[2 * static_cast<size_t>(i) + 1] = static_cast<int16_t>(-(base + i));
  }
  return out;
}

// Runs a shell command; its exit status.
inline int Shell(const std::string& command) { return std::system(command.c_str()); }

class SoundTestBase : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    FakeNow = 1000000;
    SetSilentOutputClock(FakeClock);
    SetUseSilentSoundOutput(1);
    SetSoundWorkerThread(0);
    BeforeStart();
    Start();
    ASSERT_EQ(1, AudioOutputIsSilent());
    ResetSoundLeadStats();
    SetSilentOutputCapture(Capture, this);
  }
  void TearDown() override {
    SetSilentOutputCapture(nullptr, nullptr);
    EngineTest::TearDown();
    SetSilentOutputClock(nullptr);
    SetUseSilentSoundOutput(0);
    SetSoundWorkerThread(1);
    SetSoftSoundPlayerQueueLimit(0);
    SetRunWithoutGraphics(0);
  }
  // Settings a suite wants before the engine starts.
  virtual void BeforeStart() {}
  static void Capture(void* context, const int16_t* frames, int count) {
    auto* self = static_cast<SoundTestBase*>(context);
    self->Played.insert(self->Played.end(), frames, frames + 2 * static_cast<size_t>(count));
  }
  // Moves the clock on in steps, with one worker pass after each.
  void Play(double seconds, double step = 0.01) {
    int steps = static_cast<int>(seconds / step + 0.5);
    for (int i = 0; i < steps; ++i) {
      FakeNow += static_cast<int64_t>(step * 1e6);
      RunSoundWorkerPass();
    }
  }
  // The left channel of what was played, from the first sound that is not silence.
  std::vector<int16_t> PlayedLeft() const {
    std::vector<int16_t> left;
    size_t i = 0;
    while (i < Played.size() && Played[i] == 0) i += 2;
    for (; i < Played.size(); i += 2) left.push_back(Played[i]);
    return left;
  }
  std::string WriteFile(const char* name, const std::string& bytes) {
    std::string path = Folder + "/" + name;
    WriteWholeFile(path, bytes);
    return path;
  }

  std::vector<int16_t> Played;
};

// Left samples of stereo frames.
inline std::vector<int16_t> LeftOf(const std::vector<int16_t>& stereo) {
  std::vector<int16_t> left;
  for (size_t i = 0; i < stereo.size(); i += 2) left.push_back(stereo[i]);
  return left;
}

inline void Append(std::vector<int16_t>& to, const std::vector<int16_t>& from, size_t first = 0, size_t end = SIZE_MAX) {
  if (end > from.size()) end = from.size();
  to.insert(to.end(), from.begin() + static_cast<long>(first), from.begin() + static_cast<long>(end));
}

// The first index where two sequences differ, or -1 when the shorter is a prefix of the other.
inline long FirstDifference(const std::vector<int16_t>& a, const std::vector<int16_t>& b, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (i >= a.size() || i >= b.size()) return static_cast<long>(i);
    if (a[i] != b[i]) return static_cast<long>(i);
  }
  return -1;
}

}  // namespace soundtest
