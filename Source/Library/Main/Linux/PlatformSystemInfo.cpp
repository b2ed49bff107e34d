// ----------------------------------------------------------------------------
// Machine facts: uname for the OS, the cpuid instruction for the processor (on x86; other
// processors are described by /proc/cpuinfo), sysconf for the processor count,
// /proc/meminfo for memory.
// ----------------------------------------------------------------------------
#include "../PlatformSystemInfo.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

// ULMOX_NO_CPUID builds the path of other processors on x86 too, so that it is tested.
#if (defined(__x86_64__) || defined(__i386__)) && !defined(ULMOX_NO_CPUID)
#define ULMOX_HAVE_CPUID 1
#include <cpuid.h>
#include <x86intrin.h>
#else
#define ULMOX_HAVE_CPUID 0
#endif

#if !ULMOX_HAVE_CPUID
namespace {

// The value of the first "key : value" line of /proc/cpuinfo whose key is one of `keys`
// (in the order given), trimmed; empty when none is there.
void ReadCpuInfoField(const char* const* keys, int keyCount, char* out, size_t outSize) {
  out[0] = '\0';
  FILE* file = fopen("/proc/cpuinfo", "r");
  if (file == nullptr) return;
  char found[8][256] = {};
  char line[512];
  while (fgets(line, sizeof(line), file) != nullptr) {
    char* colon = strchr(line, ':');
    if (colon == nullptr) continue;
    char* keyEnd = colon;
    while (keyEnd > line && (keyEnd[-1] == ' ' || keyEnd[-1] == '\t')) --keyEnd;
    size_t keyLength = static_cast<size_t>(keyEnd - line);
    char* value = colon + 1;
    while (*value == ' ' || *value == '\t') ++value;
    size_t valueLength = strcspn(value, "\r\n");
    while (valueLength > 0 && value[valueLength - 1] == ' ') --valueLength;
    for (int k = 0; k < keyCount && k < 8; ++k) {
      if (found[k][0] == '\0' && strlen(keys[k]) == keyLength && strncmp(line, keys[k], keyLength) == 0 &&
          valueLength > 0)
        snprintf(found[k], sizeof(found[k]), "%.*s", static_cast<int>(valueLength), value);
    }
  }
  fclose(file);
  for (int k = 0; k < keyCount && k < 8; ++k) {
    if (found[k][0] != '\0') {
      size_t length = strnlen(found[k], sizeof(found[k]) - 1);
      if (length >= outSize) length = outSize - 1;
      memcpy(out, found[k], length);
      out[length] = '\0';
      return;
    }
  }
}

}  // namespace
#endif

void PlatformGetOsVersion(PlatformOsVersion* out) {
  memset(out, 0, sizeof(*out));
  utsname name;
  if (uname(&name) != 0) {
    snprintf(out->Name, sizeof(out->Name), "Linux");
    return;
  }
  // The release reads like "6.1.0-18-amd64": the name keeps major.minor.patch, the build
  // number is the first number after it.
  char release[65];
  snprintf(release, sizeof(release), "%s", name.release);
  char* dash = strchr(release, '-');
  if (dash != nullptr) {
    *dash = '\0';
    out->Build = atoi(dash + 1);
  }
  // Each part is at most 64 bytes; cut to 63 so that both always fit the name's 128.
  snprintf(out->Name, sizeof(out->Name), "%.63s %.63s", name.sysname, release);
  snprintf(out->Extra, sizeof(out->Extra), "%s", name.version);
}

void PlatformGetCpuFeatures(PlatformCpuFeatures* out) {
  memset(out, 0, sizeof(*out));
#if ULMOX_HAVE_CPUID
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
    out->HasTsc = (edx >> 4) & 1;
    out->HasMmx = (edx >> 23) & 1;
    out->HasSse = (edx >> 25) & 1;
    out->HasSse2 = (edx >> 26) & 1;
  }
  unsigned top = __get_cpuid_max(0x80000000u, nullptr);
  if (top >= 0x80000004u) {
    unsigned words[12];
    for (unsigned i = 0; i < 3; ++i)
      __get_cpuid(0x80000002u + i, &words[i * 4], &words[i * 4 + 1], &words[i * 4 + 2], &words[i * 4 + 3]);
    char brand[49];
    memcpy(brand, words, 48);
    brand[48] = '\0';
    const char* start = brand;
    while (*start == ' ') ++start;
    for (int end = 47; end >= 0 && (brand[end] == ' ' || brand[end] == '\0'); --end) brand[end] = '\0';
    snprintf(out->Brand, sizeof(out->Brand), "%s", start);
  }
#else
  // No x86 features and no counter to time; the name as the kernel reports it (the key
  // differs between processor families).
  static const char* const BrandKeys[] = {"model name", "Model", "cpu model", "Processor", "cpu", "uarch"};
  ReadCpuInfoField(BrandKeys, 6, out->Brand, sizeof(out->Brand));
#endif
}

uint64_t PlatformReadTimeStampCounter() {
#if ULMOX_HAVE_CPUID
  return __rdtsc();
#else
  // Never used for timing without the counter (no HasTsc); a monotonic count all the same.
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
#endif
}

int PlatformLogicalProcessorCount() {
  long count = sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<int>(count) : 1;
}

void PlatformGetMemory(uint64_t* available, uint64_t* total) {
  *available = 0;
  *total = 0;
  FILE* file = fopen("/proc/meminfo", "r");
  if (file == nullptr) return;
  char line[256];
  while (fgets(line, sizeof(line), file) != nullptr) {
    unsigned long long kb = 0;
    if (sscanf(line, "MemTotal: %llu kB", &kb) == 1) *total = kb * 1024ull;
    else if (sscanf(line, "MemAvailable: %llu kB", &kb) == 1) *available = kb * 1024ull;
  }
  fclose(file);
}

int PlatformHasCpuid() {
#if ULMOX_HAVE_CPUID
  return __get_cpuid_max(0, nullptr) != 0 ? 1 : 0;
#else
  return 0;
#endif
}

void PlatformGetCpuVendor(char out[13]) {
  memset(out, 0, 13);
#if ULMOX_HAVE_CPUID
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx)) return;
  memcpy(out, &ebx, 4);
  memcpy(out + 4, &edx, 4);
  memcpy(out + 8, &ecx, 4);
#else
  static const char* const VendorKeys[] = {"vendor_id", "CPU implementer", "mvendorid", "vendor"};
  char vendor[64];
  ReadCpuInfoField(VendorKeys, 4, vendor, sizeof(vendor));
  memcpy(out, vendor, strnlen(vendor, 12));
#endif
}
