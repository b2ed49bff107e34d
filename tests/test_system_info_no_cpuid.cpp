// The machine facts as processors without the cpuid instruction get them: the platform
// file built the way it is built elsewhere, checked against /proc/cpuinfo as read here.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "PlatformSystemInfo.h"

namespace {

// The trimmed value of the first line of /proc/cpuinfo with this key, or empty.
std::string CpuInfo(const std::string& key) {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    if (name != key) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    while (!value.empty() && value.back() == ' ') value.pop_back();
    if (!value.empty()) return value;
  }
  return std::string();
}

}  // namespace

TEST(SystemInfoWithoutCpuid, FactsComeFromTheSystem) {
  EXPECT_EQ(0, PlatformHasCpuid());
  PlatformCpuFeatures cpu;
  PlatformGetCpuFeatures(&cpu);
  EXPECT_EQ(0, cpu.HasTsc);
  EXPECT_EQ(0, cpu.HasMmx);
  EXPECT_EQ(0, cpu.HasSse);
  EXPECT_EQ(0, cpu.HasSse2);
  // Whatever family this machine is, its name is the one the kernel gives.
  std::string brand;
  for (const char* key : {"model name", "Model", "cpu model", "Processor", "cpu", "uarch"}) {
    brand = CpuInfo(key);
    if (!brand.empty()) break;
  }
  EXPECT_EQ(brand, std::string(cpu.Brand));
  char vendor[13];
  PlatformGetCpuVendor(vendor);
  std::string expected;
  for (const char* key : {"vendor_id", "CPU implementer", "mvendorid", "vendor"}) {
    expected = CpuInfo(key);
    if (!expected.empty()) break;
  }
  EXPECT_EQ(expected.substr(0, 12), std::string(vendor));
  uint64_t first = PlatformReadTimeStampCounter();
  EXPECT_LE(first, PlatformReadTimeStampCounter());
  // What does not need the instruction stays as it is.
  EXPECT_GE(PlatformLogicalProcessorCount(), 1);
  PlatformOsVersion os;
  PlatformGetOsVersion(&os);
  EXPECT_NE('\0', os.Name[0]);
}
