// Clocks, timed waits, the local date and the machine facts.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "UmSystem.h"

namespace {

// The feature flags the kernel lists for the first processor, or empty.
std::string CpuFlags() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  // Only the first matching line is used, so one processor stands for the machine. The text after
  // the colon is returned untrimmed, and the caller pads it.
  while (std::getline(in, line))
    if (line.rfind("flags", 0) == 0 && line.find(':') != std::string::npos) return line.substr(line.find(':') + 1);
  return std::string();
}

// Shared between the pump and the tests: PumpCalls counts the calls made during a wait, and
// PumpResult is what each call hands back to the wait.
int PumpCalls = 0;
int PumpResult = 0;
int CountingPump() {
  ++PumpCalls;
  return PumpResult;
}

class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LoadSystemLibraries();
    SelectPerformanceCounter();
    PumpCalls = 0;
    PumpResult = 0;
    // Installed after the counters are reset, so each test starts from zero calls and a pump that
    // returns 0.
    SetWaitPumpFunction(CountingPump);
  }
  void TearDown() override { SetWaitPumpFunction(nullptr); }
};

}  // namespace

TEST(Clocks, MinusOneWithoutTheSystemTable) {
  ReleaseSystemLibraries();
  EXPECT_EQ(GetMillisecondCount(), -1);
  EXPECT_EQ(GetMicrosecondCount(), -1);
  EXPECT_EQ(WaitMilliseconds(2), 0);  // still returns, by sleeping
  // Loaded again here, as the clocks give -1 without the table and this test has no fixture to
  // restore it.
  LoadSystemLibraries();
  EXPECT_GE(GetMillisecondCount(), 0);
  EXPECT_GE(GetMicrosecondCount(), 0);
}

TEST_F(SystemTest, ClocksAdvanceTogether) {
  EXPECT_EQ(IsPerformanceCounterUsed(), 1);
  int ms0 = GetMillisecondCount();
  int64_t us0 = GetMicrosecondCount();
  WaitMilliseconds(10);
  int ms1 = GetMillisecondCount();
  int64_t us1 = GetMicrosecondCount();
  EXPECT_GE(us1 - us0, 10000);
  EXPECT_GE(ms1 - ms0, 9);
  // The mask leaves only the sign bit, so this holds exactly when the count is not negative.
  EXPECT_EQ(GetMillisecondCount() & ~0x7FFFFFFF, 0);
}

TEST_F(SystemTest, WithoutTheCounterMicrosecondsStepInThousands) {
  SetPerformanceCounterUsed(0);
  // Without the counter the value has only millisecond steps, so the last three digits are zero on
  // every reading.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(GetMicrosecondCount() % 1000, 0);
  SetPerformanceCounterUsed(1);
  EXPECT_EQ(IsPerformanceCounterUsed(), 1);
}

TEST_F(SystemTest, ShortWaitsSpinAndLongWaitsPump) {
  struct Case {
    // 4 and 5 sit on either side of the limit: a wait of 4 ms never calls the pump, one of 5 ms
    // does. Zero and negative waits return 0 without pumping.
    int Ms;
    bool Pumps;
  } cases[] = {{0, false}, {-5, false}, {4, false}, {5, true}, {20, true}};
  for (const Case& c : cases) {
    PumpCalls = 0;
    EXPECT_EQ(WaitMilliseconds(c.Ms), 0);
    EXPECT_EQ(PumpCalls > 0, c.Pumps) << c.Ms;
  }
}

TEST_F(SystemTest, AQuitRequestEndsTheSleepingPhase) {
  PumpResult = 1;
  WaitMilliseconds(50);
  // The nonzero result from the first call stops further pumping, however much of the 50 ms is
  // left.
  EXPECT_EQ(PumpCalls, 1);
}

TEST_F(SystemTest, LocalDateTimeMatchesTheCLibrary) {
  LocalDateTime now;
  ASSERT_EQ(GetLocalDateTime(&now), 0);
  time_t t = time(nullptr);
  tm local{};
  localtime_r(&t, &local);
  // The C library counts years from 1900 and months from 0.
  EXPECT_EQ(now.Year, local.tm_year + 1900);
  EXPECT_EQ(now.Month, local.tm_mon + 1);
  EXPECT_GE(now.Day, 1);
  EXPECT_LE(now.Second, 60);
  LocalDateTime file;
  FileTimeToLocalDateTime(static_cast<int64_t>(t), &file);
  EXPECT_EQ(file.Year, now.Year);
  EXPECT_EQ(GetLocalDateTime(nullptr), -1);
}

TEST_F(SystemTest, MachineFacts) {
  CollectProcessorFacts(0);
  CollectSystemInformation();
  const ProcessorFacts* cpu = GetProcessorFacts();
  EXPECT_GE(cpu->LogicalProcessors, 1);
  EXPECT_EQ(IsSse2Usable(), 1);  // every x86-64 processor has it
  // As the kernel reports the processor's features.
  std::string flags = " " + CpuFlags() + " ";
  ASSERT_NE(flags, "  ") << "no flags line in /proc/cpuinfo";
  EXPECT_EQ(flags.find(" mmx ") != std::string::npos ? 1 : 0, IsMmxUsable());
  EXPECT_EQ(flags.find(" sse ") != std::string::npos ? 1 : 0, IsSseUsable());
  EXPECT_EQ(flags.find(" sse2 ") != std::string::npos ? 1 : 0, IsSse2Usable());
  char os[256], second[256], processor[256];
  int mhz = -1;
  double freeMb = 0, totalMb = 0;
  ASSERT_EQ(GetSystemInformation(os, second, processor, &mhz, &freeMb, &totalMb, nullptr, nullptr, nullptr, nullptr), 0);
  std::string osText = os;
  // Searching backwards from position 0 can only match at the start, so this tests the prefix.
  EXPECT_EQ(osText.rfind("Linux ", 0), 0u) << osText;
  EXPECT_NE(osText.find(" ( Build "), std::string::npos) << osText;
  EXPECT_EQ(osText.back(), ')');
  EXPECT_STREQ(second, "");
  EXPECT_GT(totalMb, 1.0);
  EXPECT_GT(freeMb, 0.0);
  EXPECT_LE(freeMb, totalMb);
  int version = 0, dx = 0, osCode = 0;
  GetEngineVersion(&version, &dx, &osCode);
  EXPECT_EQ(dx, 0x70000);
  EXPECT_EQ(GetEngineVersion(nullptr, nullptr, nullptr), 0);
}
