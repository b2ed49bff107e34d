// Fuzz target: paths and names as programs and archives hand them over. The first byte
// picks the character set, letter-case blindness and an output of 1 to 256 bytes; the rest
// is a pattern (or path) and, after the first zero byte, a name (or base folder). The
// wildcard matcher answers 0 or 1, and "*" matches every name; the archive lookup's
// normalisation and the full-path builder either refuse or give a terminated text within
// the output, and a normalised path normalises to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "UmBaseFunc.h"
#include "UmFile.h"
#include "UmSystem.h"

namespace {

int Start() {
  LoadSystemLibraries();
  return InitializeFileAccess();
}

// A result into out: refused, or terminated inside it.
bool Sound(int result, const std::vector<char>& out) {
  return result == -1 || (result == 0 && memchr(out.data(), 0, out.size()) != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int started = Start();
  (void)started;
  if (size < 1) return 0;
  const int charsets[] = {WildcardCharsetUtf8, EngineCharset_None, EngineCharset_ShiftJis, EngineCharset_Hangul,
                          EngineCharset_Big5, EngineCharset_Gb2312};
  const int charset = charsets[(data[0] & 7) % 6], caseBlind = (data[0] >> 3) & 1;
  const size_t outSize = 1 + (data[0] >> 4) * 17;
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t split = rest.find('\0');
  std::string first = rest.substr(0, split), second = split == std::string::npos ? "" : rest.substr(split + 1);

  int match = WildcardMatch(first.c_str(), second.c_str(), charset, caseBlind);
  if (match != 0 && match != 1) abort();
  if (WildcardMatch("*", second.c_str(), charset, caseBlind) != 1) abort();

  SetEngineCharset(charset == WildcardCharsetUtf8 ? EngineCharset_ShiftJis : charset);
  std::vector<char> out(outSize), again(outSize);
  int result = NormalizeArchivePath(first.c_str(), out.data(), outSize);
  if (!Sound(result, out)) abort();
  if (result == 0 && (NormalizeArchivePath(out.data(), again.data(), outSize) != 0 || strcmp(out.data(), again.data()) != 0))
    abort();
  if (!Sound(MakeFullPath(first.c_str(), out.data(), outSize, second.c_str()), out)) abort();
  if (!Sound(MakeFullPath(first.c_str(), out.data(), outSize), out)) abort();
  return 0;
}
