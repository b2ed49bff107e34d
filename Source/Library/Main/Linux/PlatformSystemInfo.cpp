// ----------------------------------------------------------------------------
// Machine facts: uname for the OS, the cpuid instruction for the processor, sysconf for
// the processor count, /proc/meminfo for memory.
// ----------------------------------------------------------------------------
#include "../PlatformSystemInfo.h"

#include <cpuid.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <x86intrin.h>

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
  snprintf(out->Name, sizeof(out->Name), "%s %s", name.sysname, release);
  snprintf(out->Extra, sizeof(out->Extra), "%s", name.version);
}

void PlatformGetCpuFeatures(PlatformCpuFeatures* out) {
  memset(out, 0, sizeof(*out));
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
}

uint64_t PlatformReadTimeStampCounter() { return __rdtsc(); }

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
