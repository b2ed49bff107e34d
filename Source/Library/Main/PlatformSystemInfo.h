// ----------------------------------------------------------------------------
// Platform interface: facts about the machine for the start-up report.
// ----------------------------------------------------------------------------
#pragma once

#include <cstdint>

struct PlatformOsVersion {
  char Name[128];     // kernel name and release, e.g. "Linux 6.1.0"
  int Build;          // a number from the release (its patch level)
  char Extra[128];    // the kernel's version text
};
void PlatformGetOsVersion(PlatformOsVersion* out);

struct PlatformCpuFeatures {
  int HasTsc;
  int HasMmx;
  int HasSse;
  int HasSse2;
  char Brand[256];    // empty when the processor reports none
};
void PlatformGetCpuFeatures(PlatformCpuFeatures* out);
uint64_t PlatformReadTimeStampCounter();
int PlatformLogicalProcessorCount();
// Available and total physical memory in bytes; 0 when unknown.
void PlatformGetMemory(uint64_t* available, uint64_t* total);
// 1 when the processor identification instruction answers, else 0.
int PlatformHasCpuid();
// The twelve vendor characters and a terminator; empty without the instruction.
void PlatformGetCpuVendor(char out[13]);
