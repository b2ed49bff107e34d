// ----------------------------------------------------------------------------
// Machine facts in a browser: the page sees the browser, not the machine. The OS text is the
// browser's user agent, the processor is the WebAssembly machine (its 128-bit vectors stand
// in for SSE2 where the build uses them), the processor count is what the browser reports,
// and memory is the program's own heap and how much of it is still free. There is no
// processor identification instruction and no time-stamp counter: the fine clock stands in.
// ----------------------------------------------------------------------------
#include "../PlatformSystemInfo.h"

#include <emscripten.h>
#include <emscripten/heap.h>
#include <emscripten/threading.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

// The browser's user agent, cut to fit; the worker threads have one too.
EM_JS(void, UlmoxUserAgent, (char* out, int size), {
  var text = (typeof navigator !== 'undefined' && navigator.userAgent) ? navigator.userAgent : 'unknown';
  stringToUTF8(text, out, size);
});

void PlatformGetOsVersion(PlatformOsVersion* out) {
  memset(out, 0, sizeof(*out));
  snprintf(out->Name, sizeof(out->Name), "Web browser");
  out->Build = 0;
  UlmoxUserAgent(out->Extra, static_cast<int>(sizeof(out->Extra)));
}

void PlatformGetCpuFeatures(PlatformCpuFeatures* out) {
  memset(out, 0, sizeof(*out));
#if defined(__wasm_simd128__)
  out->HasMmx = out->HasSse = out->HasSse2 = 1;
  snprintf(out->Brand, sizeof(out->Brand), "WebAssembly (128-bit SIMD)");
#else
  snprintf(out->Brand, sizeof(out->Brand), "WebAssembly");
#endif
}

uint64_t PlatformReadTimeStampCounter() { return static_cast<uint64_t>(emscripten_get_now() * 1000.0); }

int PlatformLogicalProcessorCount() {
  int count = emscripten_num_logical_cores();
  return count > 0 ? count : 1;
}

void PlatformGetMemory(uint64_t* available, uint64_t* total) {
  uint64_t size = emscripten_get_heap_size();
  uint64_t used = reinterpret_cast<uintptr_t>(sbrk(0));
  *total = size;
  *available = used < size ? size - used : 0;
}

int PlatformHasCpuid() { return 0; }

void PlatformGetCpuVendor(char out[13]) { out[0] = '\0'; }
