// ----------------------------------------------------------------------------
// Code-page conversion through iconv. Unconvertible input becomes '?'; output that does not
// fit is cut where iconv stops, which is always at a character boundary.
// ----------------------------------------------------------------------------
#include "../PlatformCharset.h"

#include <errno.h>
#include <iconv.h>
#include <string.h>

// Converts text between a numbered code page, UTF-16LE and UTF-8: each public function hands a
// pair of encoding names to Convert and then writes the terminator itself. The code page is first
// turned into an iconv name, and a number outside the table makes the call return -1 with the
// output untouched. The room passed on leaves out one terminator, so a zero-sized output is
// refused before that subtraction could wrap.
static const char* IconvNameForCodePage(int codePage) {
  switch (codePage) {
    case 932: return "CP932";
    case 936: return "CP936";
    case 949: return "CP949";
    case 950: return "CP950";
    case 65001: return "UTF-8";
    case 1200: return "UTF-16LE";
    default: return nullptr;
  }
}

// Converts inBytes of input; replacement is written for each input unit of unitSize bytes
// that cannot be converted. Returns the bytes written; out keeps room for a terminator of
// terminatorSize bytes.
static long Convert(const char* to, const char* from, const char* in, size_t inBytes, size_t unitSize,
                    char* out, size_t outBytes, const char* replacement, size_t replacementSize) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return -1;
  char* inPtr = const_cast<char*>(in);
  size_t inLeft = inBytes;
  char* outPtr = out;
  size_t outLeft = outBytes;
  while (inLeft > 0) {
    size_t result = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    if (result != static_cast<size_t>(-1)) break;
    // A full output ends the loop but still counts as success, so callers get the shortened text
    // and its length, not -1.
    if (errno == E2BIG) break;
    // EILSEQ or EINVAL: replace one unit and go on.
    if (outLeft < replacementSize) break;
    memcpy(outPtr, replacement, replacementSize);
    outPtr += replacementSize;
    outLeft -= replacementSize;
    // With one-byte units only the first byte of a bad sequence is dropped and the next one is
    // tried as the start of a character, so one bad sequence can give several '?'.
    size_t skip = unitSize < inLeft ? unitSize : inLeft;
    inPtr += skip;
    inLeft -= skip;
    // The call with null pointers puts the descriptor back in its initial state, so the next pass
    // does not carry over state from the skipped input.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  iconv_close(cd);
  return static_cast<long>(outPtr - out);
}

int PlatformWideToCodePage(int codePage, const char16_t* text, size_t units, char* out, size_t outSize) {
  const char* name = IconvNameForCodePage(codePage);
  if (name == nullptr || outSize == 0) return -1;
  // With outSize 4 and two characters of two bytes each in the code page, 3 bytes are on offer:
  // the first character fits, the second stops with E2BIG, and the result is 2.
  long written = Convert(name, "UTF-16LE", reinterpret_cast<const char*>(text), units * 2, 2, out,
                         outSize - 1, "?", 1);
  if (written < 0) {
    out[0] = '\0';
    return -1;
  }
  out[written] = '\0';
  return static_cast<int>(written);
}

int PlatformCodePageToWide(int codePage, const char* text, size_t bytes, char16_t* out, size_t outUnits) {
  const char* name = IconvNameForCodePage(codePage);
  if (name == nullptr || outUnits == 0) return -1;
  static const char16_t question = u'?';
  long written = Convert("UTF-16LE", name, text, bytes, 1, reinterpret_cast<char*>(out),
                         (outUnits - 1) * 2, reinterpret_cast<const char*>(&question), 2);
  if (written < 0) {
    out[0] = 0;
    return -1;
  }
  // Convert counts bytes, so the count is halved to index and return UTF-16 units.
  out[written / 2] = 0;
  return static_cast<int>(written / 2);
}

// UTF-8 to UTF-8 is a copy: the bytes are handed on as they are (an OS name need not be
// well-formed), cut before a sequence that does not fit whole.
static int CopyUtf8(const char* text, char* out, size_t outSize) {
  size_t length = strlen(text);
  if (length > outSize - 1) {
    length = outSize - 1;
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  }
  memcpy(out, text, length);
  out[length] = '\0';
  return static_cast<int>(length);
}

int PlatformCodePageToUtf8(int codePage, const char* text, char* out, size_t outSize) {
  const char* name = IconvNameForCodePage(codePage);
  if (name == nullptr || outSize == 0) return -1;
  if (codePage == 65001) return CopyUtf8(text, out, outSize);
  long written = Convert("UTF-8", name, text, strlen(text), 1, out, outSize - 1, "?", 1);
  if (written < 0) {
    out[0] = '\0';
    return -1;
  }
  out[written] = '\0';
  return static_cast<int>(written);
}

int PlatformUtf8ToCodePage(int codePage, const char* text, char* out, size_t outSize) {
  const char* name = IconvNameForCodePage(codePage);
  if (name == nullptr || outSize == 0) return -1;
  if (codePage == 65001) return CopyUtf8(text, out, outSize);
  long written = Convert(name, "UTF-8", text, strlen(text), 1, out, outSize - 1, "?", 1);
  if (written < 0) {
    out[0] = '\0';
    return -1;
  }
  out[written] = '\0';
  return static_cast<int>(written);
}
